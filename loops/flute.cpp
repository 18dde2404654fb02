// The seven flute melodies: a sine-like tone with a touch of second and third
// harmonic, breath noise tuned near the note, a soft attack with a little
// chiff, and vibrato that grows in as a note is held.
#include <algorithm>

#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct FluteLine {
    const char *notes;
    double step_beats;
    double attack_s;  // softer for long notes, quicker for runs
    float breath;     // breath-noise level
    float pan;
};

// clang-format off
const FluteLine kLines[kLinesPerInstrument] = {
  // 1: long tones.
  {"E5 - - - - - - . | C5 - - - - - D5 - | E5 - - - G5 - - - | D5 - - - - - . .", 0.5, 0.09, 0.10f, -0.15f},
  // 2: fast runs.
  {"A5 G5 E5 D5 C5 D5 E5 G5 A5 - - - . . . . | C6 A5 G5 E5 G5 - - - . . . . . . . . | "
   "E5 G5 A5 C6 D6 C6 A5 G5 E5 - - - . . . . | D5 E5 G5 A5 G5 E5 D5 C5 D5 - - - - - . .", 0.25, 0.02, 0.07f, 0.2f},
  // 3: low call and answer, eighths.
  {"A4 - C5 D5 E5 - - - | . . . . D5 C5 A4 - | G4 - A4 C5 D5 - - - | . . . . E5 D5 C5 -", 0.5, 0.05, 0.12f, -0.3f},
  // 4: high held notes, one or two a bar.
  {"A5 - - - | A5 - G5 - | E5 - - - | G5 - - .", 1.0, 0.14, 0.09f, 0.1f},
  // 5: syncopated riff.
  {"E5 . . E5 . . G5 . A5 - . . . . . . | C6 . . A5 . . G5 . E5 - . . . . . . | "
   "E5 . . E5 . . G5 . A5 - . . C6 - A5 . | G5 . . E5 . . D5 . E5 - - - . . . .", 0.25, 0.03, 0.08f, 0.3f},
  // 6: turns falling from the top.
  {"D6 C6 A5 - - - - - . . . . . . . . | C6 A5 G5 - - - - - . . . . . . . . | "
   "A5 G5 E5 - - - - - . . G5 A5 C6 - - - | D6 C6 D6 - - - - - - - - - . . . .", 0.25, 0.04, 0.1f, -0.05f},
  // 7: low and breathy, long notes.
  {"A4 - - - - - - - | A4 - - - G4 - - - | G4 - - - - - E4 - | D4 - - - - - - .", 0.5, 0.12, 0.2f, 0.25f},
};
// clang-format on

void flute_note(Stereo &out, const Note &note, const FluteLine &line, Rng &rng) {
    const size_t at = frame_at(note.start);
    const size_t gate = static_cast<size_t>(beats_to_frames(note.length)) -
                        200;  // a tiny breath between tongued notes
    const size_t max_len = gate + static_cast<size_t>(0.6 * kRate);
    const double hz = midi_to_hz(note.midi);
    Adsr amp(line.attack_s, 0.4, 0.85f, 0.15);
    Biquad breath_band;
    breath_band.set_bandpass(2.0 * hz, 2.5);
    OnePole air;
    air.set_hz(5000.0);
    double phase = rng.uniform();
    double vib_phase = rng.uniform();
    const double vib_hz = 5.0 + 0.6 * rng.uniform();
    const Pan pan(line.pan);
    double inc = hz / kRate;  // cycles per frame, vibrato included
    for (size_t n = 0; n < max_len; ++n) {
        if (n == gate) amp.gate_off();
        const double t = static_cast<double>(n) / kRate;
        if (n % 16 == 0) {
            // Vibrato moves slowly; its depth grows in from 0.2 s to 0.6 s.
            const double depth = 0.005 * std::clamp((t - 0.2) / 0.4, 0.0, 1.0);
            inc = hz * (1.0 + depth * sine(vib_phase)) / kRate;
            vib_phase += 16.0 * vib_hz / kRate;
        }
        phase += inc;
        const float s1 = sine(phase), c1 = sine(phase + 0.25);
        const float tone = s1 + 0.18f * (2.0f * s1 * c1) +
                           0.05f * s1 * (3.0f - 4.0f * s1 * s1);  // sin, sin 2x, sin 3x
        const float noise = rng.bipolar();
        const float chiff = t < 0.05 ? static_cast<float>(1.0 - t / 0.05) * 2.5f : 0.0f;
        const float breath = line.breath * (1.0f + chiff) *
                             (7.0f * breath_band.process(noise) + 1.0f * air.highpass(noise));
        const float e = amp.next();
        out.add(at + n, 0.4f * note.velocity * e * (tone + breath), pan);
        if (amp.done()) break;
    }
}

}  // namespace

Stereo render_flute(int which) {
    const FluteLine &line = kLines[which];
    Stereo out = render_buffer(4.0);
    Rng rng(0xF1E7 + which);
    const auto notes = parse_line(line.notes, line.step_beats);
    require_pentatonic(notes, line.notes);
    for (const Note &n : notes) flute_note(out, n, line, rng);
    add_reverb(out, 0.45f, 0.6f, 0.35f);
    return out;
}

}  // namespace loops
