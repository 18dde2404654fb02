// Tests of the program's start-up order, main loop and shutdown order, with
// main run as a function against the SDL and audio doubles.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture.h"
#include "controller.h"
#include "fake_sdl.h"
#include "graphic.h"
#include "main.h"
#include "sdl_describe.h"
#include "sound.h"

int musicbox_main();

namespace {

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override {
        fake_sdl::reset();
        music = MusicBox{};
        sound_system = nullptr;
        current_music = nullptr;
        sdl_initialized = 0;
        running = 0;
    }

    // Runs main; returns its result and leaves `calls` as the described log
    // with each loading run of calls folded into one "load" entry.
    int run_main() {
        int result = -1;
        output = capture_fd(1, [&] { result = musicbox_main(); });
        calls.clear();
        for (const std::string &call : described_calls()) {
            bool loading = call.rfind("FMOD_", 0) == 0 && call != "FMOD_System_Update" &&
                           call != "FMOD_System_Close" && call != "FMOD_Channel_SetVolume";
            if (loading) {
                if (calls.empty() || calls.back() != "load") calls.push_back("load");
            } else if (!(call == "FMOD_Channel_SetVolume" && in_start_up())) {
                calls.push_back(call);
            }
        }
        return result;
    }

    // Before the second start-up pause, volume calls belong to the load.
    bool in_start_up() const { return std::count(calls.begin(), calls.end(), "SDL_Delay 100") < 2; }

    std::string output;
    std::vector<std::string> calls;
};

TEST_F(MainLoop, StartsRunsAndStopsInOrder) {
    fake_sdl::script.events = {std::nullopt, fake_sdl::event_of_type(SDL_QUIT)};
    EXPECT_EQ(run_main(), 0);
    std::vector<std::string> in_order = kDisplayStartUp;
    in_order.insert(in_order.end(),
                    {"SDL_MapRGBA 0x0", "SDL_FillRect 0x0", "SDL_ShowCursor 0", "SDL_Delay 100",
                     "load", "SDL_Delay 100", "FMOD_System_Update", "SDL_PollEvent -1",
                     "FMOD_System_Update", "SDL_PollEvent 12", "SDL_Delay 100", "FMOD_System_Close",
                     "SDL_Delay 100", "SDL_ShowCursor 1", "SDL_Quit"});
    EXPECT_EQ(calls, in_order);
    std::vector<std::string> lines = split_lines(output);
    ASSERT_EQ(lines.size(), 1u + 4u + 109u);
    EXPECT_EQ(lines[0], "Cannot set key repeat to -1, -1");
    EXPECT_EQ(lines[1], "init...");
    EXPECT_EQ(lines.back(), "... main compressor inited");
    EXPECT_EQ(running, 0);
}

TEST_F(MainLoop, OneEventPerPassInQueueOrder) {
    using fake_sdl::event_of_type;
    using fake_sdl::key_down;
    fake_sdl::script.events = {
        std::nullopt,
        key_down(SDLK_q),
        std::nullopt,  // the record still holds the key press: not handled again
        event_of_type(SDL_KEYUP),
        event_of_type(SDL_MOUSEMOTION),
        std::nullopt,
        key_down(SDLK_F3),
        std::nullopt,
        event_of_type(SDL_ACTIVEEVENT),
        event_of_type(SDL_QUIT),
        key_down(SDLK_a),  // queued after the quit request: never taken
    };
    EXPECT_EQ(run_main(), 0);
    auto first_pass = std::find(calls.begin(), calls.end(), "FMOD_System_Update");
    auto shutdown = std::find(first_pass, calls.end(), "SDL_Delay 100");
    std::vector<std::string> loop(first_pass, shutdown);
    std::vector<std::string> expected;
    auto pass = [&](int type) {
        expected.push_back("FMOD_System_Update");
        expected.push_back("SDL_PollEvent " + std::to_string(type));
    };
    pass(-1);
    pass(SDL_KEYDOWN);
    expected.push_back("FMOD_Channel_SetVolume");  // q: flute 1 on
    pass(-1);
    pass(SDL_KEYUP);
    pass(SDL_MOUSEMOTION);
    pass(-1);
    pass(SDL_KEYDOWN);
    for (int j = 0; j < 7; ++j)
        expected.push_back("FMOD_Channel_SetVolume");  // F3: the seven bass lines
    pass(-1);
    pass(SDL_ACTIVEEVENT);
    pass(SDL_QUIT);
    EXPECT_EQ(loop, expected);

    // The flute key acted on main's own copy (it has ended with main), not on
    // the module's record; the bass key on the module's record.
    ASSERT_NE(current_music, nullptr);
    EXPECT_NE(current_music, &music);
    EXPECT_EQ(music.flute[0].volume, 0.0f);
    auto volumes = fake::calls_named("FMOD_Channel_SetVolume");
    ASSERT_EQ(volumes.size(), 37u + 8u);
    EXPECT_EQ(volumes[37].target, music.flute[0].channel);
    EXPECT_EQ(volumes[37].f, ON_VOLUME);
    EXPECT_EQ(volumes[38 + 2].target, music.bass[2].channel);
    EXPECT_EQ(volumes[38 + 2].f, ON_VOLUME);
    EXPECT_EQ(music.bass[2].volume, ON_VOLUME);
}

TEST(TimeLeft, CountsDownToTenMillisecondTicks) {
    fake_sdl::reset();
    // next_time starts at 0 and is private to TimeLeft, so the cases run as
    // one sequence.
    struct Step {
        Uint32 now;
        Uint32 left;
    } steps[] = {
        {0, 0},                                       // due: next tick at 10
        {3, 7},           {9, 1},           {10, 0},  // due: next at 20
        {35, 0},                                      // late: next at 45, not 30
        {44, 1},          {45, 0},                    // next at 55
        {0xFFFFFFF0u, 0},                             // next at 0xFFFFFFFA
        {0xFFFFFFF5u, 5}, {0xFFFFFFFCu, 0},           // next wraps round to 6
        {0xFFFFFFFDu, 0},  // compared unsigned, so due at once: next at 7
        {2, 5},
    };
    for (const Step &step : steps) fake_sdl::script.ticks.push_back(step.now);
    for (const Step &step : steps) EXPECT_EQ(TimeLeft(), step.left) << step.now;
}

}  // namespace
