// xdisplay.cpp - the X server side of the display (see xdisplay.h): the
// probe of OpenGL on the server before SDL is let near it, and detectable
// auto-repeat.
#include "xdisplay.h"

#include <GL/glx.h>
#include <X11/XKBlib.h>
#include <X11/Xlibint.h>

namespace {

// Set by the handler below while a probe runs; read after each XSync.
bool x_error_seen = false;

int note_x_error(Display *, XErrorEvent *) {
    x_error_seen = true;
    return 0;
}

// Installs note_x_error for its lifetime and puts the previous handler back.
// The handler is the process's, not the connection's: only our probe
// connection talks to the server while it is in place.
class CatchXErrors {
public:
    CatchXErrors() : previous_(XSetErrorHandler(note_x_error)) { x_error_seen = false; }
    ~CatchXErrors() { XSetErrorHandler(previous_); }
    CatchXErrors(const CatchXErrors &) = delete;
    CatchXErrors &operator=(const CatchXErrors &) = delete;

    // True when no error has come back for the requests sent so far.
    bool clean(Display *display) {
        XSync(display, False);
        return !x_error_seen;
    }

private:
    XErrorHandler previous_;
};

// A context on a small unmapped window of the visual, made current and
// released again: what SDL's OpenGL mode does first, on a window no one sees.
bool context_can_be_current(Display *display, XVisualInfo *visual) {
    CatchXErrors errors;
    GLXContext context = glXCreateContext(display, visual, nullptr, True);
    if (context == nullptr || !errors.clean(display)) {
        if (context != nullptr) glXDestroyContext(display, context);
        errors.clean(display);
        return false;
    }
    Window root = RootWindow(display, visual->screen);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual->visual, AllocNone);
    Window window = XCreateWindow(display, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                  visual->visual, CWColormap | CWBorderPixel, &attributes);
    bool ok =
        errors.clean(display) && glXMakeCurrent(display, window, context) && errors.clean(display);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, attributes.colormap);
    errors.clean(display);
    return ok;
}

bool probe(Display *display) {
    int screen = DefaultScreen(display);
    // Mesa's software GL under SDL 1.2 crashes on a 30-bit screen, inside
    // SDL_SetVideoMode; nothing short of trying tells more, so GL is not tried.
    if (DefaultDepth(display, screen) == 30) return false;
    int error_base = 0;
    int event_base = 0;
    if (!glXQueryExtension(display, &error_base, &event_base)) return false;
    // The kind of visual SDL 1.2 asks for by default: RGBA, double-buffered,
    // at least 3-3-2 colour bits and a 16-bit depth buffer.
    // clang-format off
    int wanted[] = {GLX_RGBA, GLX_DOUBLEBUFFER,
                    GLX_RED_SIZE, 3, GLX_GREEN_SIZE, 3, GLX_BLUE_SIZE, 2,
                    GLX_DEPTH_SIZE, 16,
                    None};
    // clang-format on
    XVisualInfo *visual = glXChooseVisual(display, screen, wanted);
    if (visual == nullptr) return false;
    bool ok = context_can_be_current(display, visual);
    XFree(visual);
    return ok;
}

}  // namespace

bool opengl_blit_can_work() {
    // A null name is $DISPLAY, as SDL 1.2's X11 driver opens it.
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    bool ok = probe(display);
    XCloseDisplay(display);
    return ok;
}

namespace {

// Xlib's own conversion of a KeyRelease from the wire, which ours wraps.
Bool (*plain_key_release)(Display *, XEvent *, xEvent *) = nullptr;

// SDL's guess (SDL 1.2: a press of the same key less than 2 ms after the
// release; sdl12-compat's SDL 2: at the same time) sees a repeat only where
// the release's time is that close to the next press's.  Once the server
// repeats with presses alone, every release is a real one, so each is dated
// this much earlier, out of the guess's reach.  Nothing else reads the time
// of a release.
constexpr Time release_backdating_ms = 2;

Bool key_release_out_of_repeat_guess(Display *display, XEvent *event, xEvent *wire) {
    Bool converted = plain_key_release(display, event, wire);
    if (converted && event->type == KeyRelease) event->xkey.time -= release_backdating_ms;
    return converted;
}

}  // namespace

bool set_detectable_auto_repeat(Display *display) {
    Bool supported = False;
    if (!XkbSetDetectableAutoRepeat(display, True, &supported) || !supported) return false;
    Bool (*before)(Display *, XEvent *, xEvent *) =
        XESetWireToEvent(display, KeyRelease, key_release_out_of_repeat_guess);
    // A second call on the same connection finds ours in place.
    if (before != key_release_out_of_repeat_guess) plain_key_release = before;
    return true;
}
