// fake_sdl.cpp - the scripted SDL double (see fake_sdl.h).
#include "fake_sdl.h"

#include <SDL_syswm.h>

#include <cstdlib>
#include <cstring>

#include "fake_fmod.h"
#include "xdisplay.h"

namespace fake_sdl {

// The doubles below read this at each call. Events and ticks are taken off the front as they are
// used; the other answers stay the same until a test changes them.
Script script;

namespace {
SDL_PixelFormat pixel_format{};
// Every successful mode set hands out this one object, so the pointer cannot tell a first mode
// from a retry; the log has to.
SDL_Surface surface{};
char display_stand_in;  // never dereferenced: only its address is compared
}  // namespace

Display *const sdl_display = reinterpret_cast<Display *>(&display_stand_in);
std::string render_driver_at_mode;

// The shared log lives in the audio double, so that one is reset too. Environment variables are
// not touched: a test that sets them has to put them back itself.
void reset() {
    fake::reset();
    script = Script{};
    render_driver_at_mode.clear();
}

SDL_Event event_of_type(Uint8 type) {
    SDL_Event event{};
    event.type = type;
    return event;
}

SDL_Event key_down(SDLKey sym) {
    SDL_Event event = event_of_type(SDL_KEYDOWN);
    event.key.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    event.key.keysym.sym = sym;
    return event;
}

}  // namespace fake_sdl

using fake::Call;
using fake_sdl::script;

int SDL_Init(Uint32 flags) {
    // The video driver SDL would pick up from the environment.
    const char *driver = std::getenv("SDL_VIDEODRIVER");
    // The driver is read during the call, so the log shows what the program had put in the
    // environment by then. Unset and empty both give "".
    fake::record(
        Call{.name = "SDL_Init", .i = static_cast<int>(flags), .text = driver ? driver : ""});
    return script.init_result;
}

char *SDL_GetError(void) {
    fake::record(Call{.name = "SDL_GetError"});
    // Points into the script itself, so the text is valid only until script.error changes or
    // reset() replaces the script.
    return script.error.data();
}

int SDL_EnableKeyRepeat(int delay, int interval) {
    fake::record(Call{.name = "SDL_EnableKeyRepeat", .i = delay, .j = interval});
    return script.key_repeat_result;
}

void SDL_WM_SetCaption(const char *title, const char *icon) {
    fake::record(Call{.name = "SDL_WM_SetCaption", .text = title ? title : "", .extra = icon});
}

SDL_Surface *SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags) {
    // The flags choose which answer applies, so a test can refuse the OpenGL mode and still let
    // the plain retry succeed.
    bool ok = (flags & SDL_OPENGL) ? script.opengl_mode_ok : script.plain_mode_ok;
    const char *render_driver = std::getenv("SDL_RENDER_DRIVER");
    // Noted even when the mode is refused. After a refused attempt and a retry it holds what the
    // retry found.
    fake_sdl::render_driver_at_mode = render_driver ? render_driver : "";
    SDL_Surface *result = nullptr;
    if (ok) {
        fake_sdl::surface.format = &fake_sdl::pixel_format;
        fake_sdl::surface.w = width;
        fake_sdl::surface.h = height;
        result = &fake_sdl::surface;
    }
    fake::record(Call{.name = "SDL_SetVideoMode",
                      .i = static_cast<int>(flags),
                      .j = bpp,
                      .text = std::to_string(width) + "x" + std::to_string(height),
                      .out = result});
    return result;
}

Uint32 SDL_MapRGBA(const SDL_PixelFormat *const format, const Uint8 r, const Uint8 g, const Uint8 b,
                   const Uint8 a) {
    // Packed with red in the lowest byte: r 1, g 2, b 3, a 0 is logged as 0x030201.
    fake::record(
        Call{.name = "SDL_MapRGBA", .target = format, .i = r | g << 8 | b << 16 | a << 24});
    // The result is 0 for any colour, so the value that reaches SDL_FillRect says nothing about
    // the colour asked for; check the SDL_MapRGBA entry for that.
    return 0;
}

int SDL_FillRect(SDL_Surface *dst, SDL_Rect *dstrect, Uint32 color) {
    fake::record(Call{
        .name = "SDL_FillRect", .target = dst, .i = static_cast<int>(color), .extra = dstrect});
    return -1;  // ignored by the program
}

int SDL_ShowCursor(int toggle) {
    fake::record(Call{.name = "SDL_ShowCursor", .i = toggle});
    return 0;
}

void SDL_Quit(void) {
    fake::record(Call{.name = "SDL_Quit"});
}

void SDL_Delay(Uint32 ms) {
    fake::record(Call{.name = "SDL_Delay", .i = static_cast<int>(ms)});
}

int SDL_PollEvent(SDL_Event *event) {
    // The default for a used-up script. A scripted entry replaces it, and that entry may itself be
    // nullopt.
    std::optional<SDL_Event> next = fake_sdl::event_of_type(SDL_QUIT);
    if (!script.events.empty()) {
        next = script.events.front();
        script.events.pop_front();
    }
    // An empty queue is logged as -1, which no event type can be, since types are unsigned bytes.
    fake::record(Call{.name = "SDL_PollEvent", .i = next ? next->type : -1});
    // *event is not written here, so the caller's record still holds the previous event, as with
    // an empty queue in SDL.
    if (!next) return 0;
    *event = *next;
    return 1;
}

Uint32 SDL_GetTicks(void) {
    Uint32 ticks = 0;
    if (!script.ticks.empty()) {
        ticks = script.ticks.front();
        script.ticks.pop_front();
    }
    fake::record(Call{.name = "SDL_GetTicks", .i = static_cast<int>(ticks)});
    return ticks;
}

char *SDL_VideoDriverName(char *namebuf, int maxlen) {
    fake::record(Call{.name = "SDL_VideoDriverName"});
    if (script.video_driver == nullptr) return nullptr;
    // strncpy adds no terminator when the name fills the space, so the last byte is set by hand:
    // with maxlen 4, "dummy" becomes "dum". maxlen must be at least 1.
    std::strncpy(namebuf, script.video_driver, maxlen - 1);
    namebuf[maxlen - 1] = '\0';
    return namebuf;
}

void SDL_QuitSubSystem(Uint32 flags) {
    fake::record(Call{.name = "SDL_QuitSubSystem", .i = static_cast<int>(flags)});
}

int SDL_InitSubSystem(Uint32 flags) {
    fake::record(Call{.name = "SDL_InitSubSystem", .i = static_cast<int>(flags)});
    return script.init_subsystem_result;
}

int SDL_GetWMInfo(SDL_SysWMinfo *info) {
    fake::record(Call{.name = "SDL_GetWMInfo"});
    // A refusal leaves *info as the caller passed it.
    if (!script.wm_info_x11) return 0;
    info->subsystem = SDL_SYSWM_X11;
    info->info.x11.display = fake_sdl::sdl_display;
    // There is no lock behind this display, so calling either pointer would crash.
    info->info.x11.lock_func = nullptr;
    info->info.x11.unlock_func = nullptr;
    return 1;
}

// Takes the place of the real probe, so no X server is needed; the log entry shows whether the
// program asked at all.
bool opengl_blit_can_work() {
    fake::record(Call{.name = "opengl_blit_can_work"});
    return script.opengl_probe_ok;
}

bool set_detectable_auto_repeat(Display *display) {
    // The display is logged so that a test can compare it with sdl_display.
    fake::record(Call{.name = "set_detectable_auto_repeat", .target = display});
    return true;
}
