// Tests of the display start-up and shutdown against the SDL double.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "capture.h"
#include "fake_sdl.h"
#include "graphic.h"
#include "sdl_describe.h"

namespace {

class Display : public ::testing::Test {
protected:
    void SetUp() override {
        fake_sdl::reset();
        fullscreen = 0;
        sdl_initialized = 0;
        screen = nullptr;
    }
};

const std::vector<std::string> after_mode = {"SDL_MapRGBA 0x0", "SDL_FillRect 0x0",
                                             "SDL_ShowCursor 0"};

TEST_F(Display, StartUpSteps) {
    std::string out = capture_fd(1, [] { init_graphic_system(); });
    EXPECT_EQ(out, "Cannot set key repeat to -1, -1\n");
    std::vector<std::string> expected = {"SDL_Init 0x21", "SDL_EnableKeyRepeat -1 -1",
                                         "SDL_WM_SetCaption Just a little music box for few groove",
                                         "SDL_SetVideoMode 1024x768x32 0xb"};
    expected.insert(expected.end(), after_mode.begin(), after_mode.end());
    EXPECT_EQ(described_calls(), expected);
    EXPECT_EQ(sdl_initialized, 1);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(fake::calls_named("SDL_FillRect")[0].target, screen);
    EXPECT_EQ(fake::calls_named("SDL_MapRGBA")[0].target, screen->format);

    fake_sdl::reset();
    fake_sdl::script.key_repeat_result = 0;
    EXPECT_EQ(capture_fd(1, [] { init_sdl(); }), "") << "no line when key repeat is accepted";
}

TEST_F(Display, VideoModeFallsBackToAPlainSurface) {
    struct Case {
        const char *name;
        int fullscreen;
        bool opengl_ok;
        std::vector<std::string> modes;  // the SDL_SetVideoMode calls
    } cases[] = {
        {"window", 0, true, {"SDL_SetVideoMode 1024x768x32 0xb"}},
        {"full screen", 1, true, {"SDL_SetVideoMode 1024x768x32 0x8000000b"}},
        {"no OpenGL",
         0,
         false,
         {"SDL_SetVideoMode 1024x768x32 0xb", "SDL_SetVideoMode 1024x768x32 0x0"}},
        {"no OpenGL, full screen",
         1,
         false,
         {"SDL_SetVideoMode 1024x768x32 0x8000000b", "SDL_SetVideoMode 1024x768x32 0x80000000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_sdl::reset();
        fullscreen = c.fullscreen;
        fake_sdl::script.opengl_mode_ok = c.opengl_ok;
        std::string err = capture_fd(2, [] { capture_fd(1, [] { init_sdl(); }); });
        EXPECT_EQ(err, "");
        std::vector<std::string> modes;
        for (const std::string &call : described_calls())
            if (call.rfind("SDL_SetVideoMode", 0) == 0) modes.push_back(call);
        EXPECT_EQ(modes, c.modes);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(fake::calls_named("SDL_FillRect").at(0).target, screen);
        EXPECT_EQ(described_calls().back(), "SDL_ShowCursor 0");
    }
}

TEST_F(Display, FatalReportsEndTheProcessWithStatus1) {
    struct Case {
        const char *name;
        int init_result;
        bool mode_ok;
        std::string error;
        std::string out;  // the child's standard error and then its standard output
        std::vector<std::string> calls;
    } cases[] = {
        {"SDL refuses to start",
         -1,
         true,
         "No available video device",
         "Fatal error: Impossible d'initialiser SDL: No available video device\n\n",
         {"SDL_Init", "SDL_GetError"}},
        {"error text with percent signs",
         -1,
         true,
         "bad %s %d",
         "Fatal error: Impossible d'initialiser SDL: bad %s %d\n\n",
         {"SDL_Init", "SDL_GetError"}},
        {"no video mode",
         0,
         false,
         "",
         "Fatal error: Unable to set video mode\nCannot set key repeat to -1, -1\n",
         {"SDL_Init", "SDL_EnableKeyRepeat", "SDL_WM_SetCaption", "SDL_SetVideoMode",
          "SDL_SetVideoMode"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_sdl::reset();
        fake_sdl::script.init_result = c.init_result;
        fake_sdl::script.opengl_mode_ok = c.mode_ok;
        fake_sdl::script.plain_mode_ok = c.mode_ok;
        fake_sdl::script.error = c.error;
        // Standard error joins the captured standard output; being unbuffered
        // it comes first.
        ChildRun run = run_in_child([] {
            dup2(1, 2);
            init_sdl();
        });
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.call_names, c.calls);
    }
}

// SDL is sent to its X11 driver unless the user chose a driver.
TEST_F(Display, VideoDriverDefaultsToX11) {
    struct Case {
        const char *before;  // null: unset
        const char *after;
    } cases[] = {{nullptr, "x11"}, {"dummy", "dummy"}};
    const char *saved = std::getenv("SDL_VIDEODRIVER");
    std::string saved_value = saved ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before ? c.before : "unset");
        fake_sdl::reset();
        if (c.before)
            setenv("SDL_VIDEODRIVER", c.before, 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        capture_fd(1, [] { init_sdl(); });
        const fake::Call &init = fake::calls().at(0);
        ASSERT_EQ(init.name, "SDL_Init");
        EXPECT_EQ(init.text, c.after) << "as SDL_Init finds it";
    }
    if (saved)
        setenv("SDL_VIDEODRIVER", saved_value.c_str(), 1);
    else
        unsetenv("SDL_VIDEODRIVER");
}

TEST_F(Display, ShutdownOnlyAfterStartUp) {
    shutdown_graphic_system();
    EXPECT_EQ(described_calls(), std::vector<std::string>{});

    capture_fd(1, [] { init_sdl(); });
    size_t started = fake::calls().size();
    shutdown_graphic_system();
    EXPECT_EQ(described_calls(started), (std::vector<std::string>{"SDL_ShowCursor 1", "SDL_Quit"}));
    EXPECT_EQ(sdl_initialized, 1);
}

}  // namespace
