// The seven flute melodies, played on the sound font's flute; on the notes
// where its sample is nearly a sine, a quiet octave or twelfth of the same
// flute under it (as an organ's flute stops are drawn) gives back a flute's
// second or third harmonic; then a little room.
#include <algorithm>

#include "gm.h"
#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct FluteLine {
    const char *notes;
    double step_beats;
    float pan;
};

// clang-format off
const FluteLine kLines[kLinesPerInstrument] = {
  // 1: long tones.
  {"E5 - - - - - - . | C5 - - - - - D5 - | E5 - - - G5 - - - | D5 - - - - - . .", 0.5, -0.15f},
  // 2: quick turns up to a held note.
  {". . . . . . . . A5 G5 E5 - - - - . | . . . . . . . . C6 A5 G5 - - - - . | "
   ". . . . . . . . E5 G5 A5 - - - - . | . . . . . . . . D5 E5 G5 - - - - .", 0.25, 0.2f},
  // 3: low call and answer, eighths.
  {"A4 - C5 D5 E5 - - - | . . . . D5 C5 A4 - | G4 - A4 C5 D5 - - - | . . . . E5 D5 C5 -", 0.5, -0.3f},
  // 4: high held notes, one or two a bar.
  {"A5 - - - | A5 - G5 - | E5 - - - | G5 - - .", 1.0, 0.1f},
  // 5: syncopated riff.
  {"E5 . . E5 . . G5 . A5 - . . . . . . | C6 . . A5 . . G5 . E5 - . . . . . . | "
   "E5 . . E5 . . G5 . A5 - . . C6 - A5 . | G5 . . E5 . . D5 . E5 - - - . . . .", 0.25, 0.3f},
  // 6: turns falling from the top.
  {"D6 C6 A5 - - - - - . . . . . . . . | C6 A5 G5 - - - - - . . . . . . . . | "
   "A5 G5 E5 - - - - - . . G5 A5 C6 - - - | D6 C6 D6 - - - - - - - - - . . . .", 0.25, -0.05f},
  // 7: low and breathy, long notes.
  {"A4 - - - - - - - | A4 - - - G4 - - - | G4 - - - - - E4 - | D4 - - - - - - .", 0.5, 0.25f},
};
// clang-format on

constexpr int kFlute = 73;  // General MIDI "Flute", 0-based
constexpr float kOctaveGain = 0.6f, kTwelfthGain = 0.3f;

// The notes on which the sound font's flute, measured in these lines, has its
// second harmonic more than 12 dB under the first (C5, D5, C6, D6), or its
// third more than 16 dB under (D4, E5, G5, A5, C6, D6). Only these get the layer: where the
// sample has its own harmonic, a layer on the same frequency could cancel it.
bool weak_second(int midi) {
    return midi == 72 || midi == 74 || midi >= 84;
}
bool weak_third(int midi) {
    return midi == 62 || midi == 76 || midi == 79 || midi == 81 || midi >= 84;
}

// The notes for which `weak` holds, moved up `semitones`.
std::vector<Note> layer(const std::vector<Note> &notes, bool (*weak)(int), int semitones) {
    std::vector<Note> out;
    for (Note n : notes)
        if (weak(n.midi)) {
            n.midi += semitones;
            out.push_back(n);
        }
    return out;
}

std::vector<Note> written(int which) {
    const FluteLine &line = kLines[which];
    auto notes = parse_line(line.notes, line.step_beats);
    require_pentatonic(notes, line.notes);
    return notes;
}

Turn turn_of(int which) {
    return turn_taken(written(which), kFluteTurn, rest_between(kFluteTurn));
}

}  // namespace

std::vector<Note> flute_notes(int which) {
    return in_turn(written(which), turn_of(which));
}

Stereo render_flute(int which) {
    const FluteLine &line = kLines[which];
    const auto notes = flute_notes(which);
    constexpr double kTail = 4.0;
    const GmPart flute{kFlute, false, line.pan, 0, false, true, true};
    Stereo out = render_gm(flute, notes, kTail);
    out.mix(render_gm(flute, layer(notes, weak_second, 12), kTail), kOctaveGain);
    out.mix(render_gm(flute, layer(notes, weak_third, 19), kTail), kTwelfthGain);
    add_reverb(out, kFluteRoom);
    close_turn(out, turn_of(which), kTurnLead, kTurnFade);
    return out;
}

}  // namespace loops
