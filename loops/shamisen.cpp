// The seven shamisen phrases: a plucked-string model (Karplus-Strong) struck by
// a plectrum that also slaps the skin, with the buzz of a string grazing a
// flat bridge, through a small body filter. Pentatonic, three strings' range
// (A3 to A5).
#include <algorithm>

#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct Phrase {
    const char *notes;
    double step_beats;
    double ring_s;  // string decay to -60 dB at A4 and below
    float buzz;     // bridge buzz level, 0..1
    float pan;
};

// clang-format off
const Phrase kPhrases[kLinesPerInstrument] = {
  // 1: a sparse call.
  {"A4! . . . E4 . . . . . A4 . C5 . . . | D5! . . . C5 . A4 . . . . . . . . . | "
   "A4! . . . E4 . . . . . A4 . C5 . D5 . | E5! . . . D5 . C5 . A4 . . . . . . .", 0.25, 2.2, 0.6f, -0.25f},
  // 2: a driving ostinato on the open string.
  {"A3! A4 E4 A4 A3 A4 E4 A4 A3! A4 E4 A4 G4 A4 E4 A4 | A3! C5 A4 C5 A3 C5 A4 C5 A3! C5 A4 C5 G4 A4 E4 C4 | "
   "C4! G4 E4 G4 C4 G4 E4 G4 C4! G4 E4 G4 D4 E4 G4 A4 | G3! D4 G4 D4 G3 D4 G4 D4 G3! D4 G4 D4 E4 D4 C4 A3", 0.25, 1.4, 0.5f, 0.2f},
  // 3: tremolo on a falling line.
  {"E5! E5 E5 E5 E5 E5 E5 E5 D5! D5 D5 D5 C5 - - . | C5! C5 C5 C5 C5 C5 C5 C5 A4! A4 A4 A4 G4 - - . | "
   "E5! E5 E5 E5 E5 E5 E5 E5 G5! G5 G5 G5 E5 - - . | D5! D5 D5 D5 D5 D5 D5 D5 C5! C5 C5 C5 A4 - - .", 0.25, 1.6, 0.55f, 0.35f},
  // 4: low and rhythmic.
  {"A3! . A3 C4 . D4 E4 . A3! . . G3 . A3 . . | A3! . A3 C4 . D4 C4 . A3! . . G3 . E3 . . | "
   "C4! . C4 D4 . E4 G4 . C4! . . D4 . E4 . . | G3! . G3 A3 . C4 D4 . G3! . . E4 . D4 . .", 0.25, 1.8, 0.65f, -0.35f},
  // 5: runs falling from the top.
  {"A5! G5 E5 D5 C5 A4 . . . . . . . . . . | G5! E5 D5 C5 A4 G4 . . . . . . . . . . | "
   "E5! D5 C5 A4 G4 E4 . . . . C5 . D5 . E5 . | G5! . E5 . D5 C5 A4 . . . . . . . . .", 0.25, 2.1, 0.5f, 0.1f},
  // 6: a swung, dotted figure.
  {"E4! . . G4 A4 . . . C5! . . A4 G4 . . . | E4! . . G4 A4 . . . A4! . . G4 E4 . . . | "
   "G4! . . A4 C5 . . . E5! . . D5 C5 . . . | D5! . . C5 A4 . . . G4! . . A4 - - - .", 0.25, 1.9, 0.6f, -0.1f},
  // 7: high and ringing, each note left to sound.
  {"E5! - - - - - A4 - C5 - - - D5 - - - | E5! - - - - - G5 - - - E5 - D5 - - - | "
   "C5! - - - - - A4 - C5 - - - D5 - E5 - | G5! - - - - - E5 - - - D5 - C5 - A4 -", 0.25, 3.2, 0.7f, 0.3f},
};
// clang-format on

void shamisen_note(Stereo &out, const Note &note, const Phrase &ph, Rng &rng) {
    const size_t at = frame_at(note.start);
    const size_t gate = static_cast<size_t>(beats_to_frames(note.length));
    const size_t max_len = gate + static_cast<size_t>(0.2 * kRate);
    const double hz = midi_to_hz(note.midi);
    // Higher notes die away sooner, as on a real neck.
    PluckedString string(hz, 0.45f, ph.ring_s * std::min(1.0, std::sqrt(440.0 / hz)));

    // The plectrum: one period of noise with a notch comb for where it strikes
    // (near the bridge, so bright), fed into the string.
    const size_t period = static_cast<size_t>(kRate / hz);
    const size_t strike = std::max<size_t>(1, period / 7);
    std::vector<float> burst(period);
    OnePole tip;  // the plectrum's edge: bright, not white
    tip.set_hz(5000.0);
    for (float &b : burst) b = tip.lowpass(rng.bipolar());

    Adsr mute(0.0005, 30.0, 1.0f, 0.07);
    Biquad body_low, body_bright;
    body_low.set_highpass(140.0, 0.7);
    body_bright.set_peak(2800.0, 1.2, 3.0);
    OnePole skin_damp;  // the skin soaks up the very top
    skin_damp.set_hz(6500.0);
    Biquad rattle_band;  // the buzz sits high, over the string's own partials
    rattle_band.set_bandpass(3800.0, 1.2);
    Biquad skin_band;
    skin_band.set_bandpass(1800.0, 0.9);
    double skin_phase = 0.0;
    const float v = note.velocity;
    const Pan pan(ph.pan);
    for (size_t n = 0; n < max_len; ++n) {
        if (n == gate) mute.gate_off();
        if (n < period)
            string.excite(v * 1.5f * (burst[n] - (n >= strike ? burst[n - strike] : 0.0f)));
        float y = string.next();
        // The string grazes the bridge on one side of its swing: a rasp of noise
        // gated by the swing itself, so it buzzes at the note's own pitch and
        // fades as the note does; a wide swing presses no harder than a fair one.
        const float graze = 0.25f * saturate(4.0f * std::max(0.0f, y));
        y += ph.buzz * 8.0f * rattle_band.process(rng.bipolar()) * graze;
        // The plectrum slaps the skin: a short low thump and a crack.
        const double t = static_cast<double>(n) / kRate;
        if (t < 0.06) {
            skin_phase += 190.0 / kRate;
            const float thump = sine(skin_phase) * static_cast<float>(std::exp(-t / 0.012));
            const float crack =
                skin_band.process(rng.bipolar()) * static_cast<float>(std::exp(-t / 0.002));
            y += v * (0.35f * thump + 0.5f * crack) * std::min(1.0f, static_cast<float>(n) / 20.0f);
        }
        y = skin_damp.lowpass(body_bright.process(body_low.process(y)));
        out.add(at + n, 0.45f * mute.next() * y, pan);
        if (mute.done()) break;
    }
}

}  // namespace

Stereo render_shamisen(int which) {
    const Phrase &ph = kPhrases[which];
    Stereo out = render_buffer(3.5);
    Rng rng(0x5A3E + which);
    auto notes = parse_line(ph.notes, ph.step_beats);
    require_pentatonic(notes, ph.notes);
    let_ring(notes, 2.0);
    for (const Note &n : notes) shamisen_note(out, n, ph, rng);
    add_reverb(out, 0.25f, 0.4f, 0.45f);
    return out;
}

}  // namespace loops
