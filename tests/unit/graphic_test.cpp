// Tests of the display start-up and shutdown against the SDL double.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "fake_sdl.h"
#include "graphic.h"
#include "sdl_describe.h"

namespace {

// Runs the program's start-up and shutdown code against the scripted SDL double and compares the
// calls it logs, in order, with expected lists. A test sets the script and the environment, starts
// the display with its output captured, then reads the shared log back as text or as raw records.
// The program's globals, the script, the log and the environment outlive a single start, so the
// fixture clears the first three and the tests look after the environment themselves. Starts
// expected to end the process run in a forked child.
class Display : public ::testing::Test {
protected:
    void SetUp() override {
        fake_sdl::reset();
        fullscreen = 0;
        sdl_initialized = 0;
        screen = nullptr;
    }
};

// The tail of a successful start, after the mode is set: the black fill, then the cursor hidden.
const std::vector<std::string> after_mode = {"SDL_MapRGBA 0x0", "SDL_FillRect 0x0",
                                             "SDL_ShowCursor 0"};

TEST_F(Display, StartUpSteps) {
    // The double refuses the key repeat setting by default, as SDL 1.2 does, so a normal start
    // prints this one line and carries on.
    std::string out = capture_fd(1, [] { init_graphic_system(); });
    EXPECT_EQ(out, "Cannot set key repeat to -1, -1\n");
    std::vector<std::string> expected = kDisplayStartUp;
    expected.insert(expected.end(), after_mode.begin(), after_mode.end());
    EXPECT_EQ(described_calls(), expected);
    EXPECT_EQ(sdl_initialized, 1);
    // Stops the test here on a null surface, because the checks below read screen->format.
    ASSERT_NE(screen, nullptr);
    // The described text leaves out which object a call acted on, so the handles are compared from
    // the raw records.
    EXPECT_EQ(fake::calls_named("SDL_FillRect")[0].target, screen);
    EXPECT_EQ(fake::calls_named("SDL_MapRGBA")[0].target, screen->format);
    EXPECT_EQ(fake::calls_named("set_detectable_auto_repeat")[0].target, fake_sdl::sdl_display)
        << "on SDL's own connection: detectable auto-repeat is per client";

    fake_sdl::reset();
    fake_sdl::script.key_repeat_result = 0;
    EXPECT_EQ(capture_fd(1, [] { init_sdl(); }), "") << "no line when key repeat is accepted";
}

// Does nothing when called; it only has to be an address other than SIG_DFL.
void note_signal(int) {}

// Whatever stood in for them before (SDL's parachute, whose handler hung the
// program waiting for Xlib's lock), the fatal signals end the process once
// the display is up.
TEST_F(Display, FatalSignalsAreLeftAtTheirDefault) {
    const int fatal[] = {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS};
    // Installed before the start so that finding SIG_DFL afterwards proves the start-up put it
    // there. Without this the signals could have been at their default all along.
    for (int sig : fatal) std::signal(sig, note_signal);
    capture_fd(1, [] { init_graphic_system(); });
    for (int sig : fatal) {
        // With a null new action sigaction only reads the current one. The struct keyword is
        // needed because the function has the same name.
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "signal " << sig;
        // Put back even when the check above fails: with a handler that simply returns, a real
        // SIGSEGV in a later test would repeat forever instead of ending the process.
        std::signal(sig, SIG_DFL);
    }
}

// The calls between the caption and the black fill: how the mode was had.
std::vector<std::string> mode_calls() {
    std::vector<std::string> all = described_calls();
    // Takes the first caption only, so the second one, set after a video restart, stays in the
    // result as part of the sequence.
    auto first = std::find_if(all.begin(), all.end(), [](const std::string &call) {
        return call.rfind("SDL_WM_SetCaption", 0) == 0;
    });
    auto fill = std::find(all.begin(), all.end(), "SDL_MapRGBA 0x0");
    // With no caption in the log, first + 1 would step past the end.
    if (first == all.end()) return {};
    return std::vector<std::string>(first + 1, fill);
}

TEST_F(Display, OpenGLOnlyWhereItCanWorkThenAPlainSurface) {
    // Full screen adds only the top bit: 0xb becomes 0x8000000b, and 0x0 becomes 0x80000000.
    const std::string gl = "SDL_SetVideoMode 1024x768x32 0xb";
    const std::string gl_full = "SDL_SetVideoMode 1024x768x32 0x8000000b";
    const std::string plain = "SDL_SetVideoMode 1024x768x32 0x0";
    const std::string plain_full = "SDL_SetVideoMode 1024x768x32 0x80000000";
    const std::vector<std::string> restart = {
        "SDL_QuitSubSystem 0x20", "SDL_InitSubSystem 0x20",
        "SDL_WM_SetCaption Just a little music box for few groove"};
    // Auto-repeat is set on the connection SDL_GetWMInfo returned, so without X11 information only
    // the first of these calls is expected, as in the "dummy" case.
    const std::vector<std::string> quiet_hold = {"SDL_GetWMInfo", "set_detectable_auto_repeat"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // The driver name comes first because it decides whether the X server is asked at all. With
    // "dummy" the probe is skipped and OpenGL tried directly; with no name OpenGL is not tried.
    const std::vector<std::string> probe = {"SDL_VideoDriverName", "opengl_blit_can_work"};
    // Under sdl12-compat the plain surface needs SDL 2's renderer kept off
    // OpenGL too: SDL_RENDER_DRIVER as the mode set finds it.
    struct Case {
        const char *name;
        int fullscreen;
        const char *driver;
        bool probe_ok;
        bool opengl_ok;
        bool wm_info_x11;
        std::vector<std::string> calls;
        std::string renderer = "";            // at the last mode set
        const char *user_renderer = nullptr;  // set before the start; null: unset
    } cases[] = {
        {"GL works", 0, "x11", true, true, true, join({probe, {gl}, quiet_hold})},
        {"GL works, full screen", 1, "x11", true, true, true, join({probe, {gl_full}, quiet_hold})},
        // A 30-bit screen or a server that refuses GL contexts: the OpenGL
        // mode is never tried there.
        {"the server says no GL", 0, "x11", false, true, true, join({probe, {plain}, quiet_hold}),
         "software"},
        {"the server says no GL, full screen", 1, "x11", false, true, true,
         join({probe, {plain_full}, quiet_hold}), "software"},
        {"the server says no GL, the user's renderer", 0, "x11", false, true, true,
         join({probe, {plain}, quiet_hold}), "opengles2", "opengles2"},
        // Out of memory in the driver: video restarted before the retry.
        {"the GL attempt fails", 0, "x11", true, false, true,
         join({probe, {gl}, restart, {plain}, quiet_hold}), "software"},
        {"the GL attempt fails, full screen", 1, "x11", true, false, true,
         join({probe, {gl_full}, restart, {plain_full}, quiet_hold}), "software"},
        {"another driver is not asked about X", 0, "dummy", false, false, false,
         join({{"SDL_VideoDriverName", gl}, restart, {plain, "SDL_GetWMInfo"}}), "software"},
        {"no driver name", 0, nullptr, true, true, true,
         join({{"SDL_VideoDriverName", plain}, quiet_hold}), "software"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_sdl::reset();
        // The start-up sets this variable itself for a plain surface, so a value left by the
        // previous case would pass for the user's own choice.
        unsetenv("SDL_RENDER_DRIVER");
        if (c.user_renderer) setenv("SDL_RENDER_DRIVER", c.user_renderer, 1);
        fullscreen = c.fullscreen;
        fake_sdl::script.video_driver = c.driver;
        fake_sdl::script.opengl_probe_ok = c.probe_ok;
        fake_sdl::script.opengl_mode_ok = c.opengl_ok;
        fake_sdl::script.wm_info_x11 = c.wm_info_x11;
        // The inner capture swallows the key repeat line; the outer one shows that falling back to
        // a plain surface reports nothing on standard error.
        std::string err = capture_fd(2, [] { capture_fd(1, [] { init_sdl(); }); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(mode_calls(), c.calls);
        // The double overwrites this at each mode set, so after a failed OpenGL attempt it holds
        // what the plain retry found.
        EXPECT_EQ(fake_sdl::render_driver_at_mode, c.renderer);
        ASSERT_NE(screen, nullptr);
        EXPECT_EQ(fake::calls_named("SDL_FillRect").at(0).target, screen);
        EXPECT_EQ(described_calls().back(), "SDL_ShowCursor 0");
    }
    // The environment belongs to the whole test process and would carry over into later tests.
    unsetenv("SDL_RENDER_DRIVER");
    unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
}

TEST_F(Display, FatalReportsEndTheProcessWithStatus1) {
    struct Case {
        const char *name;
        int init_result;
        bool mode_ok;
        int init_subsystem_result;
        // Must come out unchanged: "bad %s %d" shows that the text is never used as a format
        // string.
        std::string error;
        std::string out;  // the child's standard error and then its standard output
        std::vector<std::string> calls;
    } cases[] = {
        {"SDL refuses to start",
         -1,
         true,
         0,
         "No available video device",
         "Fatal error: Impossible d'initialiser SDL: No available video device\n\n",
         {"SDL_Init", "SDL_GetError"}},
        {"error text with percent signs",
         -1,
         true,
         0,
         "bad %s %d",
         "Fatal error: Impossible d'initialiser SDL: bad %s %d\n\n",
         {"SDL_Init", "SDL_GetError"}},
        {"no video mode",
         0,
         false,
         0,
         "",
         "Fatal error: Unable to set video mode\nCannot set key repeat to -1, -1\n",
         {"SDL_Init", "SDL_EnableKeyRepeat", "SDL_WM_SetCaption", "SDL_VideoDriverName",
          "opengl_blit_can_work", "SDL_SetVideoMode", "SDL_QuitSubSystem", "SDL_InitSubSystem",
          "SDL_WM_SetCaption", "SDL_SetVideoMode"}},
        // Without a video to retry on there is no surface at all.
        {"the video does not start again after the GL attempt",
         0,
         false,
         -1,
         "",
         "Fatal error: Unable to set video mode\nCannot set key repeat to -1, -1\n",
         {"SDL_Init", "SDL_EnableKeyRepeat", "SDL_WM_SetCaption", "SDL_VideoDriverName",
          "opengl_blit_can_work", "SDL_SetVideoMode", "SDL_QuitSubSystem", "SDL_InitSubSystem"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_sdl::reset();
        fake_sdl::script.init_result = c.init_result;
        // One flag fails both kinds of mode, so the plain retry after the restart fails as well.
        fake_sdl::script.opengl_mode_ok = c.mode_ok;
        fake_sdl::script.plain_mode_ok = c.mode_ok;
        fake_sdl::script.init_subsystem_result = c.init_subsystem_result;
        fake_sdl::script.error = c.error;
        // Standard error joins the captured standard output; being unbuffered
        // it comes first.
        ChildRun run = run_in_child([] {
            // Only standard output is captured in the child, and the fatal message goes to
            // standard error.
            dup2(1, 2);
            init_sdl();
        });
        // A body that returned would give status 0, so 1 means init_sdl ended the process itself.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, c.out);
        // The child's log is a copy the parent never sees, hence the names handed back by
        // run_in_child. No list holds SDL_Quit: a failed start exits without it.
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
    // Copied because the setenv and unsetenv calls below may invalidate the pointer from getenv;
    // afterwards that pointer only tells set from unset.
    std::string saved_value = saved ? saved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before ? c.before : "unset");
        fake_sdl::reset();
        if (c.before)
            setenv("SDL_VIDEODRIVER", c.before, 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        capture_fd(1, [] { init_sdl(); });
        // The driver has to be in the environment before SDL_Init reads it, so the value is
        // checked as recorded with that call, not after the start.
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
    // The fixture left sdl_initialized at 0, so this must not touch SDL at all.
    shutdown_graphic_system();
    EXPECT_EQ(described_calls(), std::vector<std::string>{});

    capture_fd(1, [] { init_sdl(); });
    // Marks the end of the start-up calls, so that only those made by the shutdown are described
    // below.
    size_t started = fake::calls().size();
    shutdown_graphic_system();
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(described_calls(started), (std::vector<std::string>{"SDL_ShowCursor 1", "SDL_Quit"}));
    // Shutdown leaves the flag set; it records that a start took place, not that SDL is still
    // running.
    EXPECT_EQ(sdl_initialized, 1);
}

}  // namespace
