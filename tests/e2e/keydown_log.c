/* keydown_log.c - preloaded into the music box by the display tests: every
 * key-down event that the program's main loop takes from SDL_PollEvent is
 * appended, as its key symbol and a newline, to the file named by
 * MUSICBOX_KEYDOWN_LOG.  So a test counts what reached the program, not
 * what was sent. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <SDL.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*poll_fn)(SDL_Event *);

int SDL_PollEvent(SDL_Event *event) {
    static poll_fn next_poll;
    static int log_fd = -2;
    if (!next_poll) next_poll = (poll_fn)dlsym(RTLD_NEXT, "SDL_PollEvent");
    if (log_fd == -2) {
        const char *path = getenv("MUSICBOX_KEYDOWN_LOG");
        log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    }
    int got = next_poll(event);
    if (got && event && event->type == SDL_KEYDOWN && log_fd >= 0) {
        char line[16];
        int n = snprintf(line, sizeof line, "%d\n", (int)event->key.keysym.sym);
        if (write(log_fd, line, (size_t)n) != n) log_fd = -1;
    }
    return got;
}
