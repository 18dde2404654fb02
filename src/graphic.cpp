// graphic.cpp - the display: starts SDL, opens the 1024 x 768 x 32 window
// with its caption, fills it black once and hides the cursor; shuts SDL down
// at the end.  After start-up nothing is drawn: the window only takes keys
// and the close request.
#include "graphic.h"

#include <SDL_syswm.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "tools.h"
#include "xdisplay.h"

int screen_width = 1024;
int screen_height = 768;
int fullscreen = 0;
SDL_Surface *screen = nullptr;
int sdl_initialized = 0;

// Nothing after a fatal display report could work: there is no window to
// play or to close.
static void end_after_fatal_report() {
    std::exit(1);
}

static const char caption[] = "Just a little music box for few groove";

static SDL_Surface *set_video_mode(Uint32 flags) {
    if (fullscreen) flags |= SDL_FULLSCREEN;
    return SDL_SetVideoMode(screen_width, screen_height, 32, flags);
}

// Mesa's software OpenGL takes about 2.5 GB of address space (LLVM, and a
// stack for each of its threads): under a smaller `ulimit -v` it crashed now
// and then inside glXCreateContext (2 starts in 10 at 1 GB), and what it left
// was too little for the sound server's memory pool.  So OpenGL is tried
// only with 3 GB to spare, and the window is a plain surface otherwise (it
// draws nothing but its first black fill).
static bool address_space_for_opengl() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    unsigned long long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used + (3ULL << 30);
}

// The OpenGL blit surface is tried only where it can work.  On X that is
// asked of the server first: SDL 1.2 crashes in the attempt on a 30-bit
// screen, and a server that refuses the GL context answers with an X error
// that Xlib's default handler turns into an exit.  Other drivers get the
// attempt, which fails cleanly there.
static bool opengl_blit_worth_trying() {
    char driver[16] = "";
    if (SDL_VideoDriverName(driver, sizeof driver) == nullptr) return false;
    if (!address_space_for_opengl()) return false;
    return std::strcmp(driver, "x11") != 0 || opengl_blit_can_work();
}

// A failed OpenGL attempt leaves SDL's video half torn down (a second mode
// set on top of it crashes after GL ran out of memory): start the video
// again from nothing.  False when it will not start.
static bool restart_video() {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) return false;
    SDL_WM_SetCaption(caption, nullptr);
    return true;
}

// Under sdl12-compat the plain surface is shown through an SDL 2 renderer,
// which reaches for OpenGL again (and dies the same deaths) unless told to
// draw in software; SDL 1.2 itself reads neither setting.  A choice the
// user made in the environment still wins.
static void plain_surface_without_opengl() {
    setenv("SDL_RENDER_DRIVER", "software", 0);
    setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 0);
}

// With X's auto-repeat a held key comes as release and press pairs, which
// SDL 1.2 guesses at (a release then a press of the same key within 2 ms
// is taken as a repeat and both are dropped): now and then a pair slips
// through, and a real press that follows its release quickly is eaten.
// With detectable auto-repeat on SDL's own connection the server sends the
// presses alone, which SDL drops as no change of state; every release is
// then a real one, and set_detectable_auto_repeat keeps SDL's guess off
// them, so a quick real press is not eaten either.
static void hold_gives_one_key_down() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWMInfo(&info) != 1 || info.subsystem != SDL_SYSWM_X11) return;
    if (info.info.x11.lock_func) info.info.x11.lock_func();
    set_detectable_auto_repeat(info.info.x11.display);
    if (info.info.x11.unlock_func) info.info.x11.unlock_func();
}

// A fatal signal ends the process at once, with its core where the system
// keeps cores, whatever the display libraries (or sdl12-compat's SDL 2) put
// in place while starting.
static void fatal_signals_end_the_process() {
    for (int sig : {SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGBUS}) std::signal(sig, SIG_DFL);
}

void init_graphic_system() {
    init_sdl();
}

void init_sdl() {
    // The window is an X window.  Without a default, SDL falls back to its
    // text-terminal drivers when no X display is reachable, drawing into the
    // terminal or ending the process from inside the terminal library; with
    // it, a missing display is SDL_Init's failure, reported below.  A driver
    // the user names in SDL_VIDEODRIVER still wins.
    setenv("SDL_VIDEODRIVER", "x11", 0);

    // No parachute: SDL 1.2's own handler of the fatal signals calls SDL_Quit,
    // which waits for Xlib's lock, and the interrupted thread may hold it (in
    // XFlush): Ctrl+\ or a crash then hung the program, still playing, its
    // window still there.  SIGINT and SIGTERM still come as the quit event.
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE) < 0) {
        fatal_error("Impossible d'initialiser SDL: %s\n", SDL_GetError());
        end_after_fatal_report();
    }

    // SDL 1.2 refuses negative values, so this fails at every start and key
    // repeat stays off: a held key gives one key-down event.
    if (SDL_EnableKeyRepeat(-1, -1) == -1) std::printf("Cannot set key repeat to %d, %d\n", -1, -1);

    sdl_initialized = 1;

    SDL_WM_SetCaption(caption, nullptr);

    // A display without working OpenGL still gets a window, as a plain
    // software surface of the same mode.
    bool video_up = true;
    screen = nullptr;
    if (opengl_blit_worth_trying()) {
        screen = set_video_mode(SDL_HWSURFACE | SDL_OPENGLBLIT);
        if (screen == nullptr) video_up = restart_video();
    }
    if (screen == nullptr && video_up) {
        plain_surface_without_opengl();
        screen = set_video_mode(SDL_SWSURFACE);
    }
    if (screen == nullptr) {
        fatal_error("Unable to set video mode");
        end_after_fatal_report();
    }
    hold_gives_one_key_down();
    fatal_signals_end_the_process();

    // Filled once; no update or flip follows.
    Uint32 black = SDL_MapRGBA(screen->format, 0, 0, 0, 0);
    SDL_FillRect(screen, nullptr, black);

    SDL_ShowCursor(SDL_DISABLE);
}

void shutdown_graphic_system() {
    if (!sdl_initialized) return;
    SDL_ShowCursor(SDL_ENABLE);
    SDL_Quit();
}
