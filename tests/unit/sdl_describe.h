// sdl_describe.h - compact forms of the doubles' calls, for comparing
// sequences in the display and main-loop tests.
#ifndef MUSICBOX_SDL_DESCRIBE_H
#define MUSICBOX_SDL_DESCRIBE_H

#include <cstdio>
#include <string>
#include <vector>

#include "fake_fmod.h"

// The display's start-up on a screen where the OpenGL blit mode can work, as
// describe_call() gives it, up to the first drawing.
inline const std::vector<std::string> kDisplayStartUp = {
    "SDL_Init 0x100021",  // timer, video, and no parachute
    "SDL_EnableKeyRepeat -1 -1",
    "SDL_WM_SetCaption Just a little music box for few groove",
    "SDL_VideoDriverName",
    "opengl_blit_can_work",
    "SDL_SetVideoMode 1024x768x32 0xb",
    "SDL_GetWMInfo",
    "set_detectable_auto_repeat",
};

// "SDL_Delay 100", "SDL_SetVideoMode 1024x768x32 0xb", "FMOD_System_Update"...
inline std::string describe_call(const fake::Call &call) {
    const std::string &n = call.name;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(call.i));
    if (n == "SDL_Init" || n == "SDL_QuitSubSystem" || n == "SDL_InitSubSystem")
        return n + " " + hex;
    if (n == "SDL_SetVideoMode")
        return n + " " + call.text + "x" + std::to_string(call.j) + " " + hex;
    if (n == "SDL_EnableKeyRepeat")
        return n + " " + std::to_string(call.i) + " " + std::to_string(call.j);
    if (n == "SDL_WM_SetCaption") return n + " " + call.text + (call.extra ? " icon" : "");
    if (n == "SDL_Delay" || n == "SDL_ShowCursor" || n == "SDL_PollEvent")
        return n + " " + std::to_string(call.i);
    if (n == "SDL_MapRGBA" || n == "SDL_FillRect")
        return n + " " + hex + (call.extra ? " rect" : "");
    return n;
}

inline std::vector<std::string> described_calls(size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < fake::calls().size(); ++i)
        out.push_back(describe_call(fake::calls()[i]));
    return out;
}

#endif
