// controller.cpp - the keyboard controller: one key press, one volume
// operation, by the key map of controller.h.
//
// Runs on the program's one thread, called from the main loop.
#include "controller.h"

MusicBox *current_music = nullptr;

const KeyBinding *find_key_binding(SDLKey sym) {
    for (const KeyBinding &binding : key_map)
        if (binding.sym == sym) return &binding;
    return nullptr;
}

Track *key_binding_track(MusicBox *record, const KeyBinding &binding) {
    switch (binding.group) {
    case KeyGroup::bass: return &record->bass[binding.index];
    case KeyGroup::flute: return &record->flute[binding.index];
    case KeyGroup::delay: return &record->delay[binding.index];
    case KeyGroup::organ: return &record->organ[binding.index];
    case KeyGroup::shamisen: return &record->shamisen[binding.index];
    }
    return nullptr;
}

void set_music(MusicBox *record) {
    current_music = record;
}

// Modifiers, scan code and Unicode character play no part.
void key_down_event(SDL_Event *event) {
    const KeyBinding *binding = find_key_binding(event->key.keysym.sym);
    if (binding == nullptr) return;
    switch (binding->action) {
    case KeyAction::switch_volume:
        if (current_music != nullptr) switch_volume(key_binding_track(current_music, *binding));
        break;
    case KeyAction::select_bass:
        // Works on the sound module's own record, not on current_music.
        select_track_bass(binding->index);
        break;
    }
}
