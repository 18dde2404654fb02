// controller.h - the keyboard controller: key presses to volume operations,
// and the key map it goes by, shared with anything that draws a key chart.
//
// Runs on the program's one thread, called from the main loop.
#ifndef MUSICBOX_CONTROLLER_H
#define MUSICBOX_CONTROLLER_H

#include <SDL.h>

#include "sound.h"

// What a mapped key does.
enum class KeyAction {
    switch_volume,  // toggles one instrument track of current_music
    select_bass,    // select_track_bass with the row's index
};

// Which array of the music record a row names.
enum class KeyGroup { bass, flute, delay, organ, shamisen };

struct KeyBinding {
    SDLKey sym;         // SDL 1.2 key symbol; the only thing matched
    const char *label;  // the key as printed on a chart: "a", ",", "F1"
    const char *stem;   // the loop's file name without directory and ".wav"
    KeyAction action;
    KeyGroup group;
    int index;  // position in the group's array, 0..6
};

inline constexpr int key_map_size = 35;

// Laid out for a French AZERTY keyboard, matched by symbol only.
inline constexpr KeyBinding key_map[key_map_size] = {
    {SDLK_a, "a", "delay1", KeyAction::switch_volume, KeyGroup::delay, 0},
    {SDLK_z, "z", "delay2", KeyAction::switch_volume, KeyGroup::delay, 1},
    {SDLK_e, "e", "delay3", KeyAction::switch_volume, KeyGroup::delay, 2},
    {SDLK_r, "r", "delay4", KeyAction::switch_volume, KeyGroup::delay, 3},
    {SDLK_t, "t", "delay5", KeyAction::switch_volume, KeyGroup::delay, 4},
    {SDLK_y, "y", "delay6", KeyAction::switch_volume, KeyGroup::delay, 5},
    {SDLK_u, "u", "delay7", KeyAction::switch_volume, KeyGroup::delay, 6},
    {SDLK_q, "q", "flute1", KeyAction::switch_volume, KeyGroup::flute, 0},
    {SDLK_s, "s", "flute2", KeyAction::switch_volume, KeyGroup::flute, 1},
    {SDLK_d, "d", "flute3", KeyAction::switch_volume, KeyGroup::flute, 2},
    {SDLK_f, "f", "flute4", KeyAction::switch_volume, KeyGroup::flute, 3},
    {SDLK_g, "g", "flute5", KeyAction::switch_volume, KeyGroup::flute, 4},
    {SDLK_h, "h", "flute6", KeyAction::switch_volume, KeyGroup::flute, 5},
    {SDLK_j, "j", "flute7", KeyAction::switch_volume, KeyGroup::flute, 6},
    {SDLK_w, "w", "organ1", KeyAction::switch_volume, KeyGroup::organ, 0},
    {SDLK_x, "x", "organ2", KeyAction::switch_volume, KeyGroup::organ, 1},
    {SDLK_c, "c", "organ3", KeyAction::switch_volume, KeyGroup::organ, 2},
    {SDLK_v, "v", "organ4", KeyAction::switch_volume, KeyGroup::organ, 3},
    {SDLK_b, "b", "organ5", KeyAction::switch_volume, KeyGroup::organ, 4},
    {SDLK_n, "n", "organ6", KeyAction::switch_volume, KeyGroup::organ, 5},
    {SDLK_COMMA, ",", "organ7", KeyAction::switch_volume, KeyGroup::organ, 6},
    {SDLK_i, "i", "shamisen1", KeyAction::switch_volume, KeyGroup::shamisen, 0},
    {SDLK_o, "o", "shamisen2", KeyAction::switch_volume, KeyGroup::shamisen, 1},
    {SDLK_p, "p", "shamisen3", KeyAction::switch_volume, KeyGroup::shamisen, 2},
    {SDLK_k, "k", "shamisen4", KeyAction::switch_volume, KeyGroup::shamisen, 3},
    {SDLK_l, "l", "shamisen5", KeyAction::switch_volume, KeyGroup::shamisen, 4},
    {SDLK_m, "m", "shamisen6", KeyAction::switch_volume, KeyGroup::shamisen, 5},
    {SDLK_COLON, ":", "shamisen7", KeyAction::switch_volume, KeyGroup::shamisen, 6},
    {SDLK_F1, "F1", "basse1", KeyAction::select_bass, KeyGroup::bass, 0},
    {SDLK_F2, "F2", "basse2", KeyAction::select_bass, KeyGroup::bass, 1},
    {SDLK_F3, "F3", "basse3", KeyAction::select_bass, KeyGroup::bass, 2},
    {SDLK_F4, "F4", "basse4", KeyAction::select_bass, KeyGroup::bass, 3},
    {SDLK_F5, "F5", "basse5", KeyAction::select_bass, KeyGroup::bass, 4},
    {SDLK_F6, "F6", "basse6", KeyAction::select_bass, KeyGroup::bass, 5},
    {SDLK_F7, "F7", "basse7", KeyAction::select_bass, KeyGroup::bass, 6},
};

// The row for a key symbol, or null for a key that does nothing.
const KeyBinding *find_key_binding(SDLKey sym);
// The track a row names in `record`.
Track *key_binding_track(MusicBox *record, const KeyBinding &binding);

// The record the instrument keys work on: main's copy; null until set_music.
extern MusicBox *current_music;

// Called once by main, after loading and before the main loop.
void set_music(MusicBox *record);
// Called by the main loop for each SDL_KEYDOWN event; reads only keysym.sym.
// An instrument key while current_music is null is ignored.
void key_down_event(SDL_Event *event);

#endif
