// graphic.h - the display: SDL start-up and shutdown and the window.
//
// Runs on the program's one thread, at the start and the end of the run.
#ifndef MUSICBOX_GRAPHIC_H
#define MUSICBOX_GRAPHIC_H

#include <SDL.h>

extern int screen_width;     // video mode width, pixels
extern int screen_height;    // video mode height, pixels
extern int fullscreen;       // 0: a window; non-zero: full screen
extern SDL_Surface *screen;  // owned by SDL, released by SDL_Quit; used only at start-up
extern int sdl_initialized;  // 1 once init_sdl has run; never back to 0

// Starts SDL and opens the window, filled black, cursor hidden: an OpenGL
// blit surface where the X server can give one, a plain software surface
// otherwise.  A failed SDL start, or no surface at all, is reported through
// fatal_error and ends the process with exit status 1.
void init_graphic_system();
void init_sdl();
// Shows the cursor again and shuts SDL down; nothing before init_sdl.
void shutdown_graphic_system();

#endif
