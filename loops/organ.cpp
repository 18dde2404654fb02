// The seven organ parts: a tonewheel-style additive tone set by nine
// drawbars, key click, optional percussion, and a slow rotary speaker
// (horn and drum turning at their own rates) over the whole part.
#include <algorithm>
#include <array>

#include "instruments.h"
#include "score.h"

namespace loops {

namespace {

// The drawbars' pitches as harmonics of the 16' sub-octave:
// 16', 5 1/3', 8', 4', 2 2/3', 2', 1 3/5', 1 1/3', 1'.
constexpr int kDrawbarHarmonic[9] = {1, 3, 2, 4, 6, 8, 10, 12, 16};
constexpr int kTableSize = 2048;

// One cycle of the 16' pitch holding every drawn harmonic, so that a note
// costs one table read per frame however many drawbars are out.
using Wave = std::array<float, kTableSize + 1>;

// A tonewheel's pickup hears its neighbours' wheels too: every drawbar
// pitch sounds faintly, drawn or not, about 26 dB under a bar pulled full
// out. (Not the tierce's wheel: it stays off the manual.)
constexpr double kLeakage = 0.05;

Wave drawbar_wave(const char *registration) {
    Wave w{};
    double total = 0.0;
    double level[9];
    for (int d = 0; d < 9; ++d) {
        const int v = registration[d] - '0';
        level[d] = v == 0 ? 0.0 : std::pow(10.0, -(8 - v) * 3.0 / 20.0);  // 3 dB a step
        if (kDrawbarHarmonic[d] != 10) level[d] = std::max(level[d], kLeakage);
        total += level[d];
    }
    for (int i = 0; i <= kTableSize; ++i) {
        double x = 0.0;
        for (int d = 0; d < 9; ++d)
            if (level[d] > 0.0)
                x += level[d] * std::sin(kTwoPi * kDrawbarHarmonic[d] * i / kTableSize);
        w[i] = static_cast<float>(x / total);
    }
    return w;
}

float read_wave(const Wave &w, double phase) {
    const double p = phase * kTableSize;
    const int i = static_cast<int>(p);
    const float f = static_cast<float>(p - i);
    return w[i] + f * (w[i + 1] - w[i]);
}

struct OrganPart {
    const char *notes;
    double step_beats;
    const char *registration;  // nine drawbars, 0..8 each
    const char *voicing[4];    // Am7, Fmaj7, Cmaj7, G as note names
    double gate;               // fraction of each written length that sounds
    double attack_s;           // 0.003 is a plain key; longer is a swell pedal
    float percussion;          // level of the decaying 2 2/3' percussion, 0 = off
    double horn_hz;            // rotary speeds
    double drum_hz;
};

// clang-format off
const OrganPart kParts[kLinesPerInstrument] = {
  // Every chord is voiced from A minor pentatonic, the bass giving the root:
  // Fmaj7 as A C E G over F (Fmaj9), Cmaj7 as C D E G (add 9), G as G A D.
  // So no voicing holds a semitone or a tritone (an organ holds its notes a
  // whole bar, and its 16' doubles each an octave down), and none clashes
  // with a melodic line, which keeps to the same five notes. No registration
  // draws the 1 3/5' tierce: over a minor key it sounds a major third on
  // every note (C# over A, G# over E).
  // 1: held chords, full and low.
  {"Am7 - - - | Fmaj7 - - - | Cmaj7 - - - | G - - -", 1.0, "888000060",
   {"A3 C4 E4 G4", "G3 A3 C4 E4", "G3 C4 D4 E4", "G3 A3 D4 G4"}, 1.0, 0.004, 0.0f, 0.8, 0.7},
  // 2: three stabs answering in the second half of each bar (beat three,
  // its off-beat, beat four), bright and short.
  {". . . . Am7 Am7 Am7 . | . . . . Fmaj7 Fmaj7 Fmaj7 . | . . . . Cmaj7 Cmaj7 Cmaj7 . | . . . . G G G .",
   0.5, "008808000", {"E4 G4 A4 C5", "C4 E4 G4 A4", "D4 E4 G4 C5", "D4 G4 A4 D5"}, 0.6, 0.002, 0.5f, 0.9, 0.75},
  // 3: a pulsing sixteenth pattern.
  {"Am7! . Am7 Am7? . Am7 Am7? . Am7! . Am7 Am7? . Am7 . Am7? | Fmaj7! . Fmaj7 Fmaj7? . Fmaj7 Fmaj7? . Fmaj7! . Fmaj7 Fmaj7? . Fmaj7 . Fmaj7? | "
   "Cmaj7! . Cmaj7 Cmaj7? . Cmaj7 Cmaj7? . Cmaj7! . Cmaj7 Cmaj7? . Cmaj7 . Cmaj7? | G! . G G? . G G? . G! . G G? . G . G?",
   0.25, "868600064", {"A3 E4 G4 C5", "G3 C4 E4 A4", "C4 G4 D5 E5", "G3 D4 G4 A4"}, 0.6, 0.002, 0.0f, 0.75, 0.66},
  // 4: an arpeggio in eighths with second-harmonic percussion.
  {"A3 C4 E4 G4 A4 G4 E4 C4 | G3 A3 C4 E4 G4 E4 C4 A3 | C4 D4 E4 G4 C5 G4 E4 D4 | G3 A3 D4 G4 A4 G4 D4 A3",
   0.5, "800800080", {"", "", "", ""}, 0.9, 0.003, 0.6f, 0.85, 0.72},
  // 5: tresillo chords, high and bright.
  {"Am7 - - Am7 - - Am7 - | Fmaj7 - - Fmaj7 - - Fmaj7 - | Cmaj7 - - Cmaj7 - - Cmaj7 - | G - - G - - G -",
   0.5, "006876040", {"C5 E5 G5 A5", "A4 C5 E5 G5", "C5 D5 E5 G5", "G4 D5 G5 A5"}, 0.85, 0.003, 0.0f, 0.8, 0.7},
  // 6: an airy pad swelling in every half bar.
  {"Am7 Am7 | Fmaj7 Fmaj7 | Cmaj7 Cmaj7 | G G", 2.0, "006806008",
   {"E4 G4 A4 C5", "C4 E4 G4 A4", "E4 G4 C5 D5", "D4 G4 A4 D5"}, 1.0, 0.35, 0.0f, 0.7, 0.62},
  // 7: a bluesy single-note riff.
  {"A4 . . C5 . D5 . E5 - - . G5 . E5 D5 . | C5 . . A4 . C5 . D5 - - . . . . . . | "
   "A4 . . C5 . D5 . E5 - - . G5 . A5 G5 . | E5 . D5 . C5 . A4 - - - - - . . . .",
   0.25, "888800000", {"", "", "", ""}, 0.85, 0.003, 0.4f, 0.9, 0.76},
};
// clang-format on

Voicings voicings_of(const OrganPart &p) {
    static constexpr const char *kNames[4] = {"Am7", "Fmaj7", "Cmaj7", "G"};
    Voicings v;
    for (int c = 0; c < 4; ++c) {
        std::vector<int> notes;
        std::string_view s = p.voicing[c];
        while (!s.empty()) {
            const size_t sp = s.find(' ');
            const std::string_view tok = s.substr(0, sp);
            if (!tok.empty()) notes.push_back(parse_note_name(tok));
            s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
        }
        if (!notes.empty()) v[kNames[c]] = notes;
    }
    return v;
}

void organ_note(Stereo &dry, const Note &note, const OrganPart &part, const Wave &wave, Rng &rng) {
    const size_t at = frame_at(note.start);
    if (at >= dry.frames()) return;
    const size_t gate = static_cast<size_t>(beats_to_frames(note.length * part.gate));
    const size_t len = std::min(gate + static_cast<size_t>(0.3 * kRate), dry.frames() - at);
    float *out = dry.l.data() + at;
    const double hz = midi_to_hz(note.midi);
    const float v = 0.25f * (0.7f + 0.3f * note.velocity);

    Phasor wheel;
    wheel.set_hz(hz / 2.0);  // the table's cycle is the 16' pitch
    wheel.phase = rng.uniform();
    Adsr amp(part.attack_s, 0.1, 1.0f, 0.05);
    size_t n = 0;
    for (; n < len; ++n) {
        if (n == gate) amp.gate_off();
        out[n] += v * amp.next() * read_wave(wave, wheel.tick());
        if (amp.done()) break;
    }
    const size_t sounded = n;

    if (part.percussion > 0.0f) {
        // The percussion tab: the 2 2/3' harmonic struck once and dying away.
        Phasor perc;
        perc.set_hz(hz * 3.0);
        Adsr perc_env(0.001, 0.45, 0.0f, 0.05);
        const float g = v * part.percussion;
        for (size_t k = 0; k < std::min(sounded, len); ++k)
            out[k] += g * sine(perc.tick()) * perc_env.next();
    }

    // Key click: the contacts bounce for a few ms as the key goes down, and
    // more softly as it comes up.
    Biquad click_band;
    click_band.set_bandpass(2500.0 + 1500.0 * rng.uniform(), 0.8);
    constexpr size_t kClick = 180;  // about 4 ms
    for (size_t k = 0; k < std::min(kClick, len); ++k)
        out[k] +=
            v * 0.5f * (1.0f - static_cast<float>(k) / kClick) * click_band.process(rng.bipolar());
    for (size_t k = gate; k < std::min(gate + kClick / 2, len); ++k)
        out[k] += v * 0.2f * click_band.process(rng.bipolar());
}

// The rotary speaker: lows to the drum, highs to the horn; each turns, giving
// a level and pitch (Doppler) wobble that differs left and right. Speeds are
// locked to the loop so the wobble meets itself at the seam.
Stereo rotary(const std::vector<float> &mono, double horn_hz, double drum_hz) {
    Stereo out(mono.size());
    OnePole split;
    split.set_hz(800.0);
    DelayLine horn(256);
    const double fh = loop_locked_hz(horn_hz) / kRate, fd = loop_locked_hz(drum_hz) / kRate;
    const double base = 0.0015 * kRate, swing = 0.0006 * kRate;  // Doppler delay, frames
    for (size_t i = 0; i < mono.size(); ++i) {
        const float lo = split.lowpass(mono[i]);
        const float hi = mono[i] - lo;
        horn.write(hi);
        const double th = fh * static_cast<double>(i), td = fd * static_cast<double>(i);
        const float sh = sine(th), ch = sine(th + 0.25), sd = sine(td);
        const float hl = horn.read(base + swing * ch) * (1.0f + 0.35f * sh);
        const float hr = horn.read(base - swing * ch) * (1.0f - 0.35f * sh);
        out.l[i] = hl + lo * (1.0f + 0.15f * sd);
        out.r[i] = hr + lo * (1.0f - 0.15f * sd);
    }
    return out;
}

}  // namespace

Stereo organ_tone(int which, int midi) {
    const OrganPart &part = kParts[which];
    Stereo dry = render_buffer(0.0);
    Rng rng(0x0E6A + which);
    organ_note(dry, {0.0, 4.0, midi, 1.0f}, part, drawbar_wave(part.registration), rng);
    return rotary(dry.l, part.horn_hz, part.drum_hz);
}

Stereo render_organ(int which) {
    const OrganPart &part = kParts[which];
    const Wave wave = drawbar_wave(part.registration);
    Stereo dry = render_buffer(3.0);
    Rng rng(0x0E6A + which);
    const auto written = parse_line(part.notes, part.step_beats, voicings_of(part));
    const Turn turn = turn_taken(written, kOrganTurn, rest_between(kOrganTurn));
    const auto notes = in_turn(written, turn);
    require_pentatonic(notes, part.notes);
    for (const Note &n : notes) organ_note(dry, n, part, wave, rng);
    // The rotary speaker gives the part its room; it needs no reverb.
    Stereo out = rotary(dry.l, part.horn_hz, part.drum_hz);
    close_turn(out, turn, kTurnLead, kTurnFade);
    return out;
}

}  // namespace loops
