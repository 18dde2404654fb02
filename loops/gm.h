// General MIDI instruments from a sampled sound font, played offline through
// libfluidsynth: no audio driver, no thread, the synth's own chorus and
// reverb off (the loops add their own room), so the same notes give the same
// samples on every run.
#pragma once

#include <vector>

#include "score.h"
#include "synth.h"

namespace loops {

// One part on one General MIDI instrument.
struct GmPart {
    int program;  // 0-based General MIDI program (32 acoustic bass, 73 flute, 106 shamisen)
    bool drums;   // the kit on channel 10 instead; notes are drum keys (36 kick, 38 snare...)
    float pan;    // -1 left .. +1 right
    // Added to the sound font's release time, in timecents (-1200 halves
    // it): a string player's next note stops the last one.
    int release_timecents = 0;
    // Rendered as the circle the loop is played as (three laps, the middle
    // kept, nothing to fold): for a part whose notes stop one another, as a
    // kit's hats do, across the seam.
    bool circular = false;
    // Each note struck earlier by the time its sample takes to its attack
    // (the steepest rise of its energy, each key and velocity played alone
    // first) beyond the kick's own, so that the attack is heard with the
    // kick written with it: a plucked sample's pluck comes 13 to 19 ms after
    // its note-on, the kick's 7 ms.
    bool strike_early = false;
    // A blown note, slow to speak: its attack is where it has come within
    // 6 dB of its peak (a flute's 25 to 50 ms after its note-on), not the
    // steepest rise of its energy, which comes later, near the top.
    bool breath = false;
};

// Renders `notes` (velocity 0..1 maps to MIDI velocity 1..127) into a buffer
// of four bars plus `tail_s` seconds. A note starts and stops on one of the
// synth's 64-frame blocks (within 1.45 ms of its struck time).
// Throws std::runtime_error when the sound font cannot be loaded.
Stereo render_gm(const GmPart &part, const std::vector<Note> &notes, double tail_s);

// The sound font every part is played from.
const char *gm_sound_font();

}  // namespace loops
