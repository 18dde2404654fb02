// xdisplay.h - the X server side of the display, the few things SDL 1.2
// cannot be asked: whether its OpenGL blit surface can work on this server,
// and X's detectable auto-repeat for a held key.
//
// Runs on the program's one thread, during the display start-up.  Linked
// into the program only; the unit tests put a double in its place.
#ifndef MUSICBOX_XDISPLAY_H
#define MUSICBOX_XDISPLAY_H

#include <X11/Xlib.h>

// Opens a connection of its own to the display SDL uses ($DISPLAY) and
// answers whether an OpenGL context can be had there: the screen is not of
// depth 30, GLX is present with a visual of the mode's kind, and a context
// can be created and made current.  X errors on the way are caught by a
// handler of its own, so a refused context is a "no", never an exit; the
// handler in place before is restored.
bool opengl_blit_can_work();

// Asks the server to send only presses while a key is held on this
// connection (no release before each repeat), and then keeps SDL's guess
// that a release quickly followed by a press is a repeat away from the
// releases, which are all real from then on: it would eat a real press.
// False when the server cannot.
bool set_detectable_auto_repeat(Display *display);

#endif
