// The seven shamisen phrases on the sound font's shamisen, each through a
// body of its own (a thin neck's bright bite, a thick neck's low boom...), so
// the seven differ in timbre and register, not in rhythm alone; then a little
// room. Pentatonic, three strings' range (E3 to A5).
#include <algorithm>

#include "gm.h"
#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct Phrase {
    const char *notes;
    double step_beats;
    float pan;
    // The body: a low shelf's corner and gain, a peak's centre, width and
    // gain; and a low-pass that takes off the top.
    double low_hz, low_db, peak_hz, peak_q, peak_db, top_hz;
};

// clang-format off
const Phrase kPhrases[kLinesPerInstrument] = {
  // 1: a sparse call.
  {"A4! . . . E4 . . . . . A4 . C5 . . . | D5! . . . C5 . A4 . . . . . . . . . | "
   "A4! . . . E4 . . . . . A4 . C5 . D5 . | E5! . . . D5 . C5 . A4 . . . . . . .", 0.25, -0.25f, 500, -10, 3000, 1.0, 4, 14000},
  // 2: a driving ostinato on the open string.
  {"A3! A4 E4 A4 A3 A4 E4 A4 A3! A4 E4 A4 G4 A4 E4 A4 | A3! C5 A4 C5 A3 C5 A4 C5 A3! C5 A4 C5 G4 A4 E4 C4 | "
   "C4! G4 E4 G4 C4 G4 E4 G4 C4! G4 E4 G4 D4 E4 G4 A4 | G3! D4 G4 D4 G3 D4 G4 D4 G3! D4 G4 D4 E4 D4 C4 A3", 0.25, 0.2f, 200, -4, 2500, 1.0, 3, 14000},
  // 3: tremolo on a falling line.
  {"E5! E5 E5 E5 E5 E5 E5 E5 D5! D5 D5 D5 C5 - - . | C5! C5 C5 C5 C5 C5 C5 C5 A4! A4 A4 A4 G4 - - . | "
   "E5! E5 E5 E5 E5 E5 E5 E5 G5! G5 G5 G5 E5 - - . | D5! D5 D5 D5 D5 D5 D5 D5 C5! C5 C5 C5 A4 - - .", 0.25, 0.35f, 200, 0, 5000, 1.0, -5, 14000},
  // 4: low and rhythmic, its call ringing on.
  {"A3! . A3 C4 . . . . A3! . . G3 . A3 . . | A3! . A3 D4 . . . . A3! . . G3 . E3 . . | "
   "C4! . C4 E4 . . . . C4! . . D4 . E4 . . | G3! . G3 D4 . . . . G3! . . E4 . D4 . .", 0.25, -0.35f, 400, 6, 1500, 1.0, -5, 4500},
  // 5: runs falling from the top onto a ringing note.
  {"A5! G5 E5 A4 . . . . . . . . . . . . | G5! E5 D5 G4 . . . . . . . . . . . . | "
   "E5! D5 C5 E4 . . . . . . . . . . . . | G5! E5 D5 A4 . . . . . . . . . . . .", 0.25, 0.1f, 200, 5, 5000, 1.0, -5, 3500},
  // 6: a swung, dotted figure.
  {"E4! . . G4 . . . . C5! . . A4 G4 . . . | E4! . . G4 . . . . A4! . . G4 E4 . . . | "
   "G4! . . A4 . . . . E5! . . D5 C5 . . . | D5! . . C5 . . . . G4! . . A4 - - - .", 0.25, -0.1f, 200, -4, 5000, 1.0, -5, 5000},
  // 7: high and ringing, each note left to sound.
  {"E5! - - - - - A4 - C5 - - - D5 - - - | E5! - - - - - G5 - - - E5 - D5 - - - | "
   "C5! - - - - - A4 - C5 - - - D5 - E5 - | G5! - - - - - E5 - - - D5 - C5 - A4 -", 0.25, 0.3f, 500, -10, 1800, 1.0, 3, 5000},
};
// clang-format on

constexpr int kShamisen = 106;  // General MIDI "Shamisen", 0-based
// The next pluck on a string stops the last: the sample's own release, which
// would ring on under the next note, cut to about a sixteenth.
constexpr int kStopped = -4800;

}  // namespace

namespace {

// Each note rings on to the next, and the strings are stopped as the
// phrase's turn ends.
std::vector<Note> rung(int which) {
    const Phrase &ph = kPhrases[which];
    auto notes = parse_line(ph.notes, ph.step_beats);
    require_pentatonic(notes, ph.notes);
    let_ring(notes, 2.0);
    return notes;
}

Turn turn_of(int which) {
    return turn_taken(rung(which), kShamisenTurn, rest_between(kShamisenTurn));
}

}  // namespace

std::vector<Note> shamisen_notes(int which) {
    return in_turn(rung(which), turn_of(which));
}

Stereo render_shamisen(int which) {
    const Phrase &ph = kPhrases[which];
    const auto notes = shamisen_notes(which);
    Stereo out = render_gm({kShamisen, false, ph.pan, kStopped, false, true}, notes, 3.5);
    for (std::vector<float> *ch : {&out.l, &out.r}) {
        Biquad low, peak, top;
        low.set_low_shelf(ph.low_hz, ph.low_db);
        peak.set_peak(ph.peak_hz, ph.peak_q, ph.peak_db);
        top.set_lowpass(ph.top_hz, 0.7);
        for (float &x : *ch) x = top.process(peak.process(low.process(x)));
    }
    add_reverb(out, kShamisenRoom);
    close_turn(out, turn_of(which), kTurnLead, kTurnFade);
    return out;
}

}  // namespace loops
