// fake_sdl.h - a scripted double of the SDL 1.2 calls that the program's
// main and graphic units make, and of the X server side of the display
// (xdisplay.h).  Linked into the unit tests only, where its definitions take
// the place of the shared library's.  Calls are appended to the audio
// double's log (fake::calls()), so one log shows the order of both.
#ifndef MUSICBOX_FAKE_SDL_H
#define MUSICBOX_FAKE_SDL_H

#include <SDL.h>
#include <X11/Xlib.h>

#include <deque>
#include <optional>
#include <string>

namespace fake_sdl {

struct Script {
    int init_result = 0;         // what SDL_Init returns
    int key_repeat_result = -1;  // what SDL_EnableKeyRepeat returns (SDL 1.2 refuses -1)
    bool opengl_mode_ok = true;  // SDL_SetVideoMode with SDL_OPENGL in the flags succeeds
    bool plain_mode_ok = true;   // SDL_SetVideoMode without it succeeds
    // SDL_VideoDriverName's answer; null: it fails (no video started).
    const char *video_driver = "x11";
    bool opengl_probe_ok = true;                      // what opengl_blit_can_work answers
    int init_subsystem_result = 0;                    // what SDL_InitSubSystem returns
    bool wm_info_x11 = true;                          // SDL_GetWMInfo gives X11 information
    std::string error = "No available video device";  // SDL_GetError's text
    // One entry per SDL_PollEvent: an event, or nullopt for an empty queue.
    // Once the script is used up every poll gives SDL_QUIT, so a loop ends.
    std::deque<std::optional<SDL_Event>> events;
    std::deque<Uint32> ticks;  // SDL_GetTicks answers, in order; 0 when used up
};

// The script for the next calls; reset() also empties the shared call log.
extern Script script;
void reset();

SDL_Event event_of_type(Uint8 type);
SDL_Event key_down(SDLKey sym);

// SDL_RENDER_DRIVER as the last SDL_SetVideoMode found it ("" when unset).
extern std::string render_driver_at_mode;

// The X connection that SDL_GetWMInfo hands out.
extern Display *const sdl_display;

}  // namespace fake_sdl

#endif
