// main.cpp - the music box's entry point: brings the display, the audio
// system and the music up in a fixed order with pauses between, runs the
// main loop, and shuts down again.  Everything runs on this one thread.
#include "main.h"

#include "controller.h"
#include "graphic.h"
#include "sound.h"

int running = 0;

Uint32 TimeLeft() {
    static Uint32 next_time = 0;  // tick count of the next tick, ms
    Uint32 now = SDL_GetTicks();
    if (now < next_time) return next_time - now;
    // A late call schedules from now, not from the missed tick.
    next_time = now + 10;
    return 0;
}

int main() {
    init_graphic_system();
    SDL_Delay(100);
    init_sound_system();
    MusicBox music_record = init_and_play_music();
    set_music(&music_record);
    SDL_Delay(100);
    running = 1;

    // Never sleeps: one audio update and at most one event per pass.
    SDL_Event event;
    while (running) {
        update_music();
        if (!SDL_PollEvent(&event)) continue;
        if (event.type == SDL_KEYDOWN) {
            key_down_event(&event);
        } else if (event.type == SDL_QUIT) {
            running = 0;
            break;
        }
        // Every other event is dropped.
    }

    SDL_Delay(100);
    shutdown_sound_system();
    SDL_Delay(100);
    shutdown_graphic_system();
    return 0;
}
