// The seven bass lines, each written out on the progression Am7 - Fmaj7 -
// Cmaj7 - G: six on the sound font's basses (fretless, pick, upright, finger,
// and two synth basses), and the sub line on our own voice (a sine low down
// with in-key harmonics over it, which no sampled bass plays better). Each
// line is doubled two and three octaves up, quieter.
#include <algorithm>

#include "gm.h"
#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

struct BassVoice {
    float sine;          // the fundamental's level
    double cutoff_hz;    // low-pass resting cutoff
    double env_hz;       // added to the cutoff at the onset, scaled by velocity
    double env_decay_s;  // filter sweep time to -60 dB
    double q;
    double attack_s, decay_s;
    float sustain;
    double release_s;
    double gate;                            // fraction of each written length that sounds
    float thumb;                            // level of the slap's fret-click
    float drive;                            // saturation drive, 0 = clean
    float h2 = 0.0f, h3 = 0.0f, h4 = 0.0f;  // sines on the second to fourth harmonics
};

struct BassLine {
    const char *notes;
    double step_beats;
    int program;  // 0-based General MIDI bass, or kOwnVoice
    double gate;  // fraction of each written length that sounds (the own voice keeps its own)
    double top_hz = 0.0;  // a low-pass over the sample, 0 = none
    double low_db = 0.0;  // a shelf under 100 Hz over the sample or the own voice
};

constexpr int kOwnVoice = -1;

// The sub line's voice: a sine with its octave, twelfth and double octave
// drawn over it (as an organ's drawbars are: harmonics that stay in the key
// whatever the root), which give the line a voice above 150 Hz, where a
// small speaker and the ear find it; a slow attack, a long tail.
constexpr BassVoice kSub{0.7f, 900,  300,  0.2,  0.7,  0.01, 1.5, 0.9f,
                         0.06, 0.92, 0.0f, 1.8f, 0.6f, 0.5f, 0.4f};

// clang-format off
const BassLine kLines[kLinesPerInstrument] = {
  // 1: held, one note a bar, round and warm: fretless.
  {"A2 - - - | F2 - - - | C3 - - - | G2 - - E2",
   1.0, 35, 0.97, 0.0, -4.0},
  // 2: syncopated 3-3-4-2-2-2 sixteenths, plucky: picked.
  {"A1! - . A1 - . A2 - - . A1 - C2 - G1 - | F1! - . F1 - . F2 - - . F1 - A1 - C2 - | "
   "C2! - . C2 - . C3 - - . C2 - E2 - G1 - | G1! - . G1 - . G2 - - . G1 - B1 - D2 -",
   0.25, 34, 0.9},
  // 3: walking quarters on the upright, low in its range, where it growls
  // (its boom under 100 Hz taken down, so the growl is what carries).
  {"A1 C2 D2 E2 | F1 E1 C2 A1 | C2 E2 G2 E2 | G1 B1 D2 E2",
   1.0, 32, 0.9, 0.0, -8.0},
  // 4: octave-jumping eighths, fingered, short.
  {"A1 A2 A1 A2 A1 A2 A1 A2 | F1 F2 F1 F2 F1 F2 F1 F2 | C2 C3 C2 C3 C2 C3 C2 C3 | G1 G2 G1 G2 G1 G2 B1 B2",
   0.5, 33, 0.55},
  // 5: a slap pattern (thumbed roots, popped octaves accented, dead notes
  // soft) on the second synth bass: the sound font's slapped bass puts 7 %
  // of its tonal energy outside the key (a bright top, a flat layer).
  {"A1! - A2! A1? . A1 - A2! . A1? G1 - A1! - G2! E2 | F1! - F2! F1? . F1 - F2! . F1? C2 - F1! - C2! A1 | "
   "C2! - C3! C2? . C2 - C3! . C2? G1 - C2! - G2! E2 | G1! - G2! G1? . G1 - G2! . G1? A1 - G1! - D2! B1",
   0.25, 39, 0.85, 0.0, -7.0},
  // 6: sub: a near-pure sine low down, tresillo eighths.
  {"A1 - - A1 - - A1 - | F1 - - F1 - - F1 - | C2 - - C2 - - C2 - | G1 - - G1 - - A1 -",
   0.5, kOwnVoice, 1.0, 0.0, -6.0},
  // 7: arpeggiated sixteenths on a synth bass.
  {"A1 E2 G2 A2 C3 A2 G2 E2 A1 E2 G2 A2 C3 E3 C3 G2 | F1 C2 E2 F2 A2 F2 E2 C2 F1 C2 E2 F2 A2 C3 A2 E2 | "
   "C2 G2 D3 C3 E3 C3 D3 G2 C2 G2 D3 C3 E3 G3 E3 D3 | G1 D2 G2 B2 D3 B2 G2 D2 G1 D2 G2 B2 D3 G3 D3 B2",
   0.25, 38, 0.7, 0.0, 3.0},
};
// clang-format on

void bass_note(Stereo &out, const Note &note, const BassVoice &v, Rng &rng) {
    const size_t at = frame_at(note.start);
    const size_t gate = static_cast<size_t>(beats_to_frames(note.length * v.gate));
    const size_t max_len = gate + static_cast<size_t>(3 * kRate);
    const double hz = midi_to_hz(note.midi);
    Phasor osc;
    osc.set_hz(hz);
    osc.phase = rng.uniform();
    rng.uniform();  // a draw the voice has always made: the notes after keep their phases
    Adsr amp(v.attack_s, v.decay_s, v.sustain, v.release_s);
    Svf filter;
    Biquad click;
    click.set_bandpass(2800.0, 1.2);
    float fenv = 1.0f;
    const float fcoef = decay_coef(v.env_decay_s);
    const float drive_norm = v.drive > 0.0f ? 1.0f / saturate(v.drive) : 1.0f;
    const Pan centre(0.0f);
    for (size_t n = 0; n < max_len; ++n) {
        if (n == gate) amp.gate_off();
        const double p = osc.tick();
        const float x =
            v.sine * sine(p) + v.h2 * sine(2.0 * p) + v.h3 * sine(3.0 * p) + v.h4 * sine(4.0 * p);
        if (n % 8 == 0) filter.set(v.cutoff_hz + v.env_hz * fenv * note.velocity, v.q);
        fenv *= fcoef;
        float y = filter.process(x);
        if (v.drive > 0.0f) y = saturate(v.drive * y) * drive_norm;
        if (v.thumb > 0.0f && n < 200)
            y += v.thumb * note.velocity * click.process(rng.bipolar()) * (1.0f - n / 200.0f);
        out.add(at + n, note.velocity * amp.next() * y, centre);
        if (amp.done()) break;
    }
}

}  // namespace

std::vector<Note> bass_notes(int which) {
    const BassLine &line = kLines[which];
    auto notes = parse_line(line.notes, line.step_beats);
    for (Note &n : notes) n.length *= line.gate;
    return notes;
}

Stereo render_bass(int which) {
    const BassLine &line = kLines[which];
    const auto notes = bass_notes(which);
    // A bassist mutes the last note as the next one sounds: the samples'
    // releases are cut to a quarter.
    Stereo out;
    if (line.program != kOwnVoice) {
        out = render_gm({line.program, false, 0.0f, -2400}, notes, 2.0);
    } else {
        out = render_buffer(2.0);
        Rng rng(0xBA55 + which);
        for (const Note &n : notes) bass_note(out, n, kSub, rng);
    }
    // The line doubled two and three octaves up, quieter, as a bassist's
    // octave pedal does: the same notes, so in the key whatever the root.
    // The bass is what a groove hears most of while its instruments take
    // turns; the copies give it its loudness in the low mids and mids, not
    // in a boom. The own voice's copies are clean (its drive would bring a
    // major third over A), the higher one open to 4 kHz.
    for (const auto &[semitones, gain] : {std::pair{24, 0.7f}, std::pair{36, 0.35f}}) {
        std::vector<Note> up = notes;
        for (Note &n : up) n.midi += semitones;
        if (line.program != kOwnVoice) {
            out.mix(render_gm({line.program, false, 0.0f, -2400}, up, 2.0), gain);
        } else {
            Stereo copy = render_buffer(2.0);
            Rng rng(0xBA55 + which + semitones);
            BassVoice clean = kSub;
            clean.drive = 0.0f;
            clean.cutoff_hz = semitones == 36 ? 4000.0 : kSub.cutoff_hz;
            for (const Note &n : up) bass_note(copy, n, clean, rng);
            out.mix(copy, gain);
        }
    }
    for (std::vector<float> *ch : {&out.l, &out.r}) {
        Biquad top, low;
        if (line.top_hz > 0.0) top.set_lowpass(line.top_hz, 0.7);
        if (line.low_db != 0.0) low.set_low_shelf(100.0, line.low_db);
        for (float &x : *ch) x = low.process(top.process(x));
    }
    return out;
}

}  // namespace loops
