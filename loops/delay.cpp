// The seven delay figures: bell, mallet and pluck tones from a two-operator
// FM voice, each through a tempo-synced ping-pong echo that is baked in.
#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct FmVoice {
    double ratio;  // modulator frequency / carrier frequency
    float index;   // peak modulation index
    double index_decay_s;
    float index_floor;  // where the index settles: a struck bar or string keeps some overtones
    double decay_s;     // amplitude to -60 dB
    double release_s;
    float partial;  // level of an extra sine at `partial_ratio` (mallet bars, tines)
    double partial_ratio;
    double partial_decay_s;
};

struct DelayFigure {
    const char *notes;
    double step_beats;
    FmVoice voice;
    double echo_beats;  // 0.75 is a dotted eighth, 1.0 a quarter
    float feedback;
    float pan;  // the dry figure's place; the echoes ping-pong
};

// clang-format off
const DelayFigure kFigures[kLinesPerInstrument] = {
  // 1: bell, eighths, dotted-eighth echo. The inharmonic sidebands of its
  // 3.5 ratio ring only at the strike (index 0.9, gone in a quarter of a
  // second): left to ring, they outweigh the note and leave the key.
  {"A4 . E5 . . . D5 . | C5 . . . G4 . . . | E5 . . G5 . . E5 . | D5 . . . . . . .",
   0.5, {3.5, 0.9f, 0.25, 0.0f, 2.4, 0.3, 0.0f, 1.0, 1.0}, 0.75, 0.5f, -0.2f},
  // 2: a quick plucked figure on the downbeat, dotted-eighth echo.
  {"E5! A5 . G5 . . . . . . . . . . . . | E5! C5 . D5 . . . . . . . . . . . . | "
   "E5! G5 . A5 . . . . . . . . . . . . | D5! C5 . D5 . . . . . . . . . . . .",
   0.25, {1.0, 3.0f, 0.12, 1.2f, 0.7, 0.1, 0.0f, 1.0, 1.0}, 0.75, 0.45f, 0.15f},
  // 3: marimba, eighths, quarter echo.
  {"A5 E5 . . C5 . . . | A5 E5 . . C5 . D5 . | G5 E5 . . C5 . . . | G5 D5 . . E5 . . .",
   0.5, {1.0, 1.2f, 0.05, 0.6f, 0.7, 0.05, 0.45f, 4.0, 0.3}, 1.0, 0.42f, 0.3f},
  // 4: kalimba, rising triads, dotted-eighth echo.
  {"C5 . E5 . G5 . . . . . . . . . . . | A4 . C5 . E5 . . . . . . . . . . . | "
   "G4 . C5 . E5 . . . . . . . . . . . | G4 . D5 . G5 . . . . . . . . . . .",
   0.25, {1.0, 1.4f, 0.04, 0.6f, 1.1, 0.2, 0.2f, 6.3, 0.05}, 0.75, 0.55f, -0.3f},
  // 5: glass, one note a beat or less, long echoes.
  {"E6 . . . | C6 . . . | G5 . . . | D6 . . A5",
   1.0, {7.0, 0.6f, 0.8, 0.0f, 2.8, 0.5, 0.0f, 1.0, 1.0}, 0.75, 0.62f, 0.0f},
  // 6: electric-piano tine on the off-beats, quarter echo.
  {". E4 . E4 . G4 . . | . C4 . C4 . E4 . . | . E4 . E4 . G4 . . | . D4 . D4 . G4 . A4",
   0.5, {1.0, 1.6f, 0.4, 0.8f, 1.6, 0.15, 0.12f, 14.0, 0.03}, 1.0, 0.4f, 0.25f},
  // 7: high pluck call, dotted-eighth echo.
  {"A5 . . D6 . . E6 . . . . . . . . . | G5 . . C6 . . D6 . . . . . . . . . | "
   "A5 . . D6 . . E6 . . . G6 . E6 . . . | D6 . . C6 . . A5 . . . . . . . . .",
   0.25, {2.0, 1.8f, 0.09, 0.8f, 0.5, 0.08, 0.0f, 1.0, 1.0}, 0.75, 0.45f, -0.1f},
};
// clang-format on

void fm_note(Stereo &out, const Note &note, const FmVoice &v, Pan pan) {
    const size_t at = frame_at(note.start);
    const size_t gate = static_cast<size_t>(beats_to_frames(note.length));
    const size_t max_len = static_cast<size_t>((v.decay_s + 0.1) * kRate);
    const double hz = midi_to_hz(note.midi);
    Phasor car, mod, part;
    car.set_hz(hz);
    mod.set_hz(hz * v.ratio);
    part.set_hz(hz * v.partial_ratio);
    Adsr amp(0.002, v.decay_s, 0.0f, v.release_s);
    const float floor = v.index_floor * (0.6f + 0.4f * note.velocity);
    float index = v.index * (0.6f + 0.4f * note.velocity) - floor;
    const float icoef = decay_coef(v.index_decay_s);
    float pl = v.partial;
    const float pcoef = decay_coef(v.partial_decay_s);
    for (size_t n = 0; n < max_len; ++n) {
        if (n == gate) amp.gate_off();
        const double m = sine(mod.tick());
        const float x = sine(car.tick() + (floor + index) * m / kTwoPi) + pl * sine(part.tick());
        index *= icoef;
        pl *= pcoef;
        out.add(at + n, 0.5f * note.velocity * amp.next() * x, pan);
        if (amp.done()) break;
    }
}

}  // namespace

Stereo delay_tone(int which, int midi) {
    Stereo out = render_buffer(0.0);
    fm_note(out, {0.0, 4.0, midi, 1.0f}, kFigures[which].voice, Pan(0.0f));
    return out;
}

Stereo render_delay(int which) {
    const DelayFigure &f = kFigures[which];
    Stereo out = render_buffer(8.0);
    auto notes = parse_line(f.notes, f.step_beats);
    require_pentatonic(notes, f.notes);
    // Each note rings on to the next, the last of a turn to the turn's end,
    // where its echoes stop too.
    const Turn turn = turn_taken(notes, kDelayTurn, rest_between(kDelayTurn));
    notes = in_turn(notes, turn);
    let_ring(notes, 2.0);
    for (const Note &n : notes) fm_note(out, n, f.voice, Pan(f.pan));
    add_echo(out, f.echo_beats, f.feedback, 0.8f, 3500.0);
    close_turn(out, turn, kTurnLead, kTurnFade);
    return out;
}

}  // namespace loops
