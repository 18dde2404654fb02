// Synthesis toolkit of the loop generator: the loop's clock, a fixed-seed
// noise source, oscillators, envelopes, filters, a delay line, a dense
// reverb, and the stereo buffer every loop is rendered into.
// Everything here is single-threaded and deterministic: no clock, no global
// random state; the same calls give the same samples on every run.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loops {

// ---------------------------------------------------------------- timing

constexpr int kRate = 44100;  // frames per second
constexpr double kBpm = 96.0;
constexpr double kFramesPerBeat = kRate * 60.0 / kBpm;  // 27562.5 frames
constexpr int kBeatsPerBar = 4;
constexpr int kBars = 4;
constexpr double kLoopBeats = kBeatsPerBar * kBars;  // 16 beats
constexpr int kLoopFrames = 441000;                  // 10 s
static_assert(kFramesPerBeat * kLoopBeats == kLoopFrames,
              "four bars must be a whole number of frames");

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2.0 * kPi;

inline double beats_to_frames(double beats) {
    return beats * kFramesPerBeat;
}
inline double midi_to_hz(double midi) {
    return 440.0 * std::exp2((midi - 69.0) / 12.0);
}
inline float db_to_gain(double db) {
    return static_cast<float>(std::pow(10.0, db / 20.0));
}

// A rate, in Hz, close to `hz` that completes a whole number of cycles in one
// loop; modulation at such a rate is the same at the loop's end as at its start.
double loop_locked_hz(double hz);

// ---------------------------------------------------------------- noise

// splitmix64: small, fast, and good enough for audio noise. Each instrument
// seeds its own generator, so changing one loop leaves the others' bytes alone.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next_u64() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    float uniform() {
        return static_cast<float>(next_u64() >> 40) * (1.0f / 16777216.0f);
    }                                                    // [0, 1)
    float bipolar() { return 2.0f * uniform() - 1.0f; }  // [-1, 1)

private:
    uint64_t state_;
};

// ---------------------------------------------------------------- oscillators

// Sine of a phase given in cycles (any real value), from a table with linear
// interpolation (error under 1e-6 of full scale).
constexpr int kSineSize = 4096;
struct SineTable {
    float v[kSineSize + 1];
    SineTable();
};
extern const SineTable kSine;
inline float sine(double phase_cycles) {
    const double p = (phase_cycles - std::floor(phase_cycles)) * kSineSize;
    const int i = static_cast<int>(p);
    const float f = static_cast<float>(p - i);
    return kSine.v[i] + f * (kSine.v[i + 1] - kSine.v[i]);
}

// A cheap tanh-like saturator: odd, smooth, exactly +-1 from |x| = 3 on.
inline float saturate(float x) {
    if (x > 3.0f) return 1.0f;
    if (x < -3.0f) return -1.0f;
    const float x2 = x * x;
    return x * (27.0f + x2) / (27.0f + 9.0f * x2);
}

// A phase accumulator in cycles, kept in [0, 1).
struct Phasor {
    double phase = 0.0;
    double inc = 0.0;  // cycles per frame
    void set_hz(double hz) { inc = hz / kRate; }
    double tick() {
        double p = phase;
        phase += inc;
        if (phase >= 1.0) phase -= std::floor(phase);
        return p;
    }
};

// ---------------------------------------------------------------- envelopes

// Linear attack, exponential decay to the sustain level, exponential release
// after gate_off(). Times in seconds; decay and release are time constants
// to -60 dB.
class Adsr {
public:
    Adsr(double attack_s, double decay_s, float sustain, double release_s);
    void gate_off() { releasing_ = true; }
    float next() {
        const float out = level_;  // a note's first frame is silent, so onsets never step
        if (releasing_) {
            level_ *= release_coef_;
        } else if (attacking_) {
            level_ += attack_step_;
            if (level_ >= 1.0f) {
                level_ = 1.0f;
                attacking_ = false;
            }
        } else {
            level_ = sustain_ + (level_ - sustain_) * decay_coef_;
        }
        return out;
    }
    // True once the release has fallen below -80 dB.
    bool done() const { return releasing_ && level_ < 1e-4f; }

private:
    float attack_step_;
    float decay_coef_;
    float sustain_;
    float release_coef_;
    float level_ = 0.0f;
    bool attacking_ = true;
    bool releasing_ = false;
};

// Coefficient that makes x *= c fall 60 dB in `seconds`.
float decay_coef(double seconds);

// ---------------------------------------------------------------- filters

struct OnePole {
    float a = 1.0f;  // smoothing coefficient per frame
    float y = 0.0f;
    void set_hz(double hz) { a = static_cast<float>(1.0 - std::exp(-kTwoPi * hz / kRate)); }
    float lowpass(float x) { return y += a * (x - y); }
    float highpass(float x) { return x - lowpass(x); }
};

// RBJ biquad, transposed direct form II.
class Biquad {
public:
    void set_lowpass(double hz, double q);
    void set_highpass(double hz, double q);
    void set_bandpass(double hz, double q);  // 0 dB at the centre
    void set_peak(double hz, double q, double gain_db);
    void set_low_shelf(double hz, double gain_db);   // slope 1
    void set_high_shelf(double hz, double gain_db);  // slope 1
    float process(float x) {
        float y = b0_ * x + z1_;
        z1_ = b1_ * x - a1_ * y + z2_;
        z2_ = b2_ * x - a2_ * y;
        return y;
    }

private:
    void set(double b0, double b1, double b2, double a0, double a1, double a2);
    float b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    float z1_ = 0, z2_ = 0;
};

// State-variable filter (topology-preserving), cheap to sweep per frame.
class Svf {
public:
    void set(double hz, double q);
    // Returns the lowpass output; bandpass() and highpass() hold the other two.
    float process(float x);
    float bandpass() const { return bp_; }
    float highpass() const { return hp_; }

private:
    float g_ = 0.1f, k_ = 1.4f, a1_ = 0, a2_ = 0, a3_ = 0;
    float ic1_ = 0, ic2_ = 0, bp_ = 0, hp_ = 0;
};

// ---------------------------------------------------------------- delay

// A ring of samples read back at a fractional delay (linear interpolation).
class DelayLine {
public:
    explicit DelayLine(size_t max_frames);
    void write(float x) {
        buf_[pos_] = x;
        pos_ = (pos_ + 1) & mask_;
    }
    // The sample written `frames` writes ago (frames >= 1).
    float read(double frames) const {
        const size_t i = static_cast<size_t>(frames);
        const float f = static_cast<float>(frames - static_cast<double>(i));
        const float s0 = buf_[(pos_ - i) & mask_];
        const float s1 = buf_[(pos_ - i - 1) & mask_];
        return s0 + f * (s1 - s0);
    }

private:
    std::vector<float> buf_;
    size_t mask_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------- buffers

// Gains of a constant-power pan position (-1 left, 0 centre, +1 right).
struct Pan {
    float l, r;
    explicit Pan(float pan) {
        const double a = (pan + 1.0) * kPi / 4.0;
        l = static_cast<float>(std::cos(a));
        r = static_cast<float>(std::sin(a));
    }
};

// Planar stereo samples, nominal full scale +-1.
struct Stereo {
    std::vector<float> l, r;
    explicit Stereo(size_t frames = 0) : l(frames, 0.0f), r(frames, 0.0f) {}
    size_t frames() const { return l.size(); }
    // Adds a mono sample at frame i, placed by p; frames past the end are dropped.
    void add(size_t i, float v, Pan p) {
        if (i >= l.size()) return;
        l[i] += v * p.l;
        r[i] += v * p.r;
    }
    void mix(const Stereo &o, float gain);
};

// A buffer of four bars plus `tail_s` seconds in which releases, echoes and
// reverb ring out; the tail is folded back onto the start. The tail must be
// long enough for everything to have died away (below -60 dB) by its end.
inline Stereo render_buffer(double tail_s) {
    return Stereo(kLoopFrames + static_cast<size_t>(tail_s * kRate));
}

// Removes DC and sub-audio drift (a 20 Hz highpass) and folds everything past
// kLoopFrames back onto the start, so that the loop, repeated, continues its
// own tails: the result has exactly kLoopFrames.
Stereo fold(const Stereo &rendered);

// A dense stereo reverb added in place: four allpass diffusers into a
// feedback delay network of eight slowly swaying lines. The room's `send` is
// the level into the reverb, `size` 0..1 the decay (0.5 to 3 s to -60 dB),
// `damping` 0..1 how fast the highs die before the lows.
struct Room {
    float send, size, damping;
};
void add_reverb(Stereo &s, Room room);

// Tempo-synced ping-pong echo added in place: `beats` between repeats,
// `feedback` per repeat, a lowpass in the feedback path at `tone_hz`.
void add_echo(Stereo &s, double beats, float feedback, float send, double tone_hz);

}  // namespace loops
