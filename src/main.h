// main.h - the application: entry point, start-up order, main loop, shutdown.
#ifndef MUSICBOX_MAIN_H
#define MUSICBOX_MAIN_H

#include <SDL.h>

// The main-loop flag: 0 until start-up ends, 1 while running, 0 once the
// quit request is taken.  Only main reads or writes it.
extern int running;

// Milliseconds until the next 10 ms tick, 0 when it is due (and the next
// tick is then scheduled 10 ms from now).  The main loop is not paced by it.
Uint32 TimeLeft();

#endif
