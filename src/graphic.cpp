// graphic.cpp - the display: starts SDL, opens the 1024 x 768 x 32 window
// with its caption, fills it black once and hides the cursor; shuts SDL down
// at the end.  After start-up nothing is drawn: the window only takes keys
// and the close request.
#include "graphic.h"

#include <cstdio>
#include <cstdlib>

#include "tools.h"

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

    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO) < 0) {
        fatal_error("Impossible d'initialiser SDL: %s\n", SDL_GetError());
        end_after_fatal_report();
    }

    // SDL 1.2 refuses negative values, so this fails at every start and key
    // repeat stays off: a held key gives one key-down event.
    if (SDL_EnableKeyRepeat(-1, -1) == -1) std::printf("Cannot set key repeat to %d, %d\n", -1, -1);

    sdl_initialized = 1;

    SDL_WM_SetCaption("Just a little music box for few groove", nullptr);

    Uint32 flags = SDL_HWSURFACE | SDL_OPENGLBLIT;
    if (fullscreen) flags |= SDL_FULLSCREEN;
    screen = SDL_SetVideoMode(screen_width, screen_height, 32, flags);
    if (screen == nullptr) {
        // The OpenGL blit surface needs GLX; a display without it still
        // gets a window, as a plain software surface of the same mode.
        Uint32 plain = SDL_SWSURFACE;
        if (fullscreen) plain |= SDL_FULLSCREEN;
        screen = SDL_SetVideoMode(screen_width, screen_height, 32, plain);
    }
    if (screen == nullptr) {
        fatal_error("Unable to set video mode");
        end_after_fatal_report();
    }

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
