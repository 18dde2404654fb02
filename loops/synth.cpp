// Synthesis toolkit of the loop generator: the parts that do not fit in a
// header line (tables, filter design, reverb, echo, folding).
#include "synth.h"

#include <algorithm>
#include <array>
#include <memory>

namespace loops {

double loop_locked_hz(double hz) {
    const double loop_s = static_cast<double>(kLoopFrames) / kRate;
    const double cycles = std::max(1.0, std::round(hz * loop_s));
    return cycles / loop_s;
}

// ---------------------------------------------------------------- oscillators

SineTable::SineTable() {
    for (int i = 0; i <= kSineSize; ++i)
        v[i] = static_cast<float>(std::sin(kTwoPi * i / kSineSize));
}
const SineTable kSine;

// ---------------------------------------------------------------- envelopes

float decay_coef(double seconds) {
    if (seconds <= 0.0) return 0.0f;
    return static_cast<float>(std::pow(1e-3, 1.0 / (seconds * kRate)));
}

Adsr::Adsr(double attack_s, double decay_s, float sustain, double release_s)
    : attack_step_(attack_s > 0.0 ? static_cast<float>(1.0 / (attack_s * kRate)) : 1.0f),
      decay_coef_(decay_coef(decay_s)),
      sustain_(sustain),
      release_coef_(decay_coef(release_s)) {}

// ---------------------------------------------------------------- filters

void Biquad::set(double b0, double b1, double b2, double a0, double a1, double a2) {
    b0_ = static_cast<float>(b0 / a0);
    b1_ = static_cast<float>(b1 / a0);
    b2_ = static_cast<float>(b2 / a0);
    a1_ = static_cast<float>(a1 / a0);
    a2_ = static_cast<float>(a2 / a0);
}

void Biquad::set_lowpass(double hz, double q) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w),
                 al = std::sin(w) / (2 * q);
    set((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + al, -2 * c, 1 - al);
}

void Biquad::set_highpass(double hz, double q) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w),
                 al = std::sin(w) / (2 * q);
    set((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + al, -2 * c, 1 - al);
}

void Biquad::set_bandpass(double hz, double q) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w),
                 al = std::sin(w) / (2 * q);
    set(al, 0, -al, 1 + al, -2 * c, 1 - al);
}

void Biquad::set_low_shelf(double hz, double gain_db) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double al = std::sin(w) / 2.0 * std::sqrt(2.0);  // shelf slope 1
    const double sa = 2.0 * std::sqrt(a) * al;
    set(a * ((a + 1) - (a - 1) * c + sa), 2 * a * ((a - 1) - (a + 1) * c),
        a * ((a + 1) - (a - 1) * c - sa), (a + 1) + (a - 1) * c + sa, -2 * ((a - 1) + (a + 1) * c),
        (a + 1) + (a - 1) * c - sa);
}

void Biquad::set_high_shelf(double hz, double gain_db) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w);
    const double a = std::pow(10.0, gain_db / 40.0);
    const double al = std::sin(w) / 2.0 * std::sqrt(2.0);  // shelf slope 1
    const double sa = 2.0 * std::sqrt(a) * al;
    set(a * ((a + 1) + (a - 1) * c + sa), -2 * a * ((a - 1) + (a + 1) * c),
        a * ((a + 1) + (a - 1) * c - sa), (a + 1) - (a - 1) * c + sa, 2 * ((a - 1) - (a + 1) * c),
        (a + 1) - (a - 1) * c - sa);
}

void Biquad::set_peak(double hz, double q, double gain_db) {
    const double w = kTwoPi * std::min(hz, 0.45 * kRate) / kRate, c = std::cos(w),
                 al = std::sin(w) / (2 * q);
    const double a = std::pow(10.0, gain_db / 40.0);
    set(1 + al * a, -2 * c, 1 - al * a, 1 + al / a, -2 * c, 1 - al / a);
}

void Svf::set(double hz, double q) {
    const double g = std::tan(kPi * std::clamp(hz, 10.0, 0.45 * kRate) / kRate);
    k_ = static_cast<float>(1.0 / q);
    a1_ = static_cast<float>(1.0 / (1.0 + g * (g + k_)));
    a2_ = static_cast<float>(g) * a1_;
    a3_ = static_cast<float>(g) * a2_;
    g_ = static_cast<float>(g);
}

float Svf::process(float x) {
    const float v3 = x - ic2_;
    const float v1 = a1_ * ic1_ + a2_ * v3;
    const float v2 = ic2_ + a2_ * ic1_ + a3_ * v3;
    ic1_ = 2.0f * v1 - ic1_;
    ic2_ = 2.0f * v2 - ic2_;
    bp_ = v1;
    hp_ = x - k_ * v1 - v2;
    return v2;
}

// ---------------------------------------------------------------- delay

DelayLine::DelayLine(size_t max_frames) {
    size_t n = 1;
    while (n < max_frames + 2) n <<= 1;
    buf_.assign(n, 0.0f);
    mask_ = n - 1;
}

// ---------------------------------------------------------------- buffers

void Stereo::mix(const Stereo &o, float gain) {
    const size_t n = std::min(frames(), o.frames());
    for (size_t i = 0; i < n; ++i) {
        l[i] += gain * o.l[i];
        r[i] += gain * o.r[i];
    }
}

Stereo fold(const Stereo &rendered) {
    Stereo out(kLoopFrames);
    OnePole dc_l, dc_r;
    dc_l.set_hz(20.0);
    dc_r.set_hz(20.0);
    for (size_t start = 0; start < rendered.frames(); start += kLoopFrames) {
        const size_t n = std::min<size_t>(kLoopFrames, rendered.frames() - start);
        const float *l = rendered.l.data() + start;
        const float *r = rendered.r.data() + start;
        for (size_t i = 0; i < n; ++i) {
            out.l[i] += dc_l.highpass(l[i]);
            out.r[i] += dc_r.highpass(r[i]);
        }
    }
    return out;
}

namespace {

// A Schroeder allpass on a ring of its own: diffuses without colouring.
class Diffuser {
public:
    Diffuser(size_t delay, float g) : line_(delay), delay_(static_cast<double>(delay)), g_(g) {}
    float run(float x) {
        const float d = line_.read(delay_);
        const float v = x + g_ * d;
        line_.write(v);
        return d - g_ * v;
    }

private:
    DelayLine line_;
    double delay_;
    float g_;
};

}  // namespace

void add_reverb(Stereo &s, Room room) {
    // Eight lines of 24 to 44 ms (no two sharing a factor), fed back through
    // a Householder matrix, so every line feeds every other and the echoes
    // multiply eightfold at each pass. Each line's length sways by a few
    // frames at a rate of its own that fits the loop a whole number of times:
    // the modes move, so no held note sits on one and rings out.
    constexpr int kLines = 8;
    static constexpr size_t kDelay[kLines] = {1051, 1171, 1303, 1439, 1567, 1693, 1811, 1951};
    static constexpr double kSwayHz[kLines] = {0.31, 0.37, 0.43, 0.53, 0.61, 0.71, 0.83, 0.97};
    static constexpr float kLeft[kLines] = {1, -1, 1, -1, 1, -1, 1, -1};
    static constexpr float kRight[kLines] = {1, 1, -1, -1, 1, 1, -1, -1};
    // The input enters each line with a sign of its own, none of the two
    // outputs' patterns; a sway of about a millisecond is what it takes for
    // held sines a semitone or two apart to come out within a decibel or two
    // of one another (at most about 11 cents of wobble, on the reverb alone).
    static constexpr float kIn[kLines] = {1, 1, -1, 1, -1, -1, 1, -1};
    constexpr double kSwayFrames = 48.0;
    constexpr float kWet = 0.35f;  // about 1/sqrt(8): the eight lines' sum at the level of one
    const double t60_s = 0.5 + 2.5 * std::clamp(room.size, 0.0f, 1.0f);
    const float damp = std::clamp(room.damping, 0.0f, 0.95f);

    // The lines' rings, addressed from one write index; the sway is slow, so
    // each line's read position is worked out once every kSwayStep frames.
    constexpr size_t kRing = 2048, kMask = kRing - 1;  // > the longest line and its sway
    constexpr size_t kSwayStep = 16;
    auto ring = std::make_unique<std::array<std::array<float, kRing>, kLines>>();
    float loss[kLines];
    double sway_inc[kLines], sway_phase[kLines];
    for (int k = 0; k < kLines; ++k) {
        loss[k] =
            static_cast<float>(std::pow(1e-3, static_cast<double>(kDelay[k]) / (t60_s * kRate)));
        sway_inc[k] = kSwayStep * loop_locked_hz(kSwayHz[k]) / kRate;
        sway_phase[k] = k / static_cast<double>(kLines);
    }
    Diffuser diffusers[] = {{142, 0.7f}, {107, 0.7f}, {379, 0.6f}, {277, 0.6f}};
    float state[kLines] = {};  // the damping low-passes
    size_t whole[kLines];
    float frac[kLines];
    const float gain = room.send * 0.35f;
    for (size_t i = 0, w = kRing; i < s.frames(); ++i, ++w) {  // w - delay never wraps below 0
        if (i % kSwayStep == 0)
            for (int k = 0; k < kLines; ++k) {
                const double at = kDelay[k] + kSwayFrames * sine(sway_phase[k]);
                sway_phase[k] += sway_inc[k];
                whole[k] = static_cast<size_t>(at);
                frac[k] = static_cast<float>(at - static_cast<double>(whole[k]));
            }
        float x = 0.5f * (s.l[i] + s.r[i]) * gain;
        for (Diffuser &d : diffusers) x = d.run(x);
        float out[kLines], sum = 0.0f;
        for (int k = 0; k < kLines; ++k) {
            const std::array<float, kRing> &line = (*ring)[static_cast<size_t>(k)];
            const float s0 = line[(w - whole[k]) & kMask], s1 = line[(w - whole[k] - 1) & kMask];
            const float v = (s0 + frac[k] * (s1 - s0)) * loss[k];
            state[k] = v + damp * (state[k] - v);
            out[k] = state[k];
            sum += out[k];
        }
        const float fold = 2.0f / kLines * sum;
        float l = 0.0f, r = 0.0f;
        for (int k = 0; k < kLines; ++k) {
            (*ring)[static_cast<size_t>(k)][w & kMask] = kIn[k] * x + out[k] - fold;
            l += kLeft[k] * out[k];
            r += kRight[k] * out[k];
        }
        s.l[i] += kWet * l;
        s.r[i] += kWet * r;
    }
}

void add_echo(Stereo &s, double beats, float feedback, float send, double tone_hz) {
    const double d = beats_to_frames(beats);
    DelayLine left(static_cast<size_t>(d) + 2), right(static_cast<size_t>(d) + 2);
    OnePole tone_l, tone_r;
    tone_l.set_hz(tone_hz);
    tone_r.set_hz(tone_hz);
    for (size_t i = 0; i < s.frames(); ++i) {
        const float out_l = left.read(d);
        const float out_r = right.read(d);
        const float in = 0.5f * (s.l[i] + s.r[i]) * send;
        // Ping-pong: the input enters on the left; each repeat crosses sides.
        left.write(in + feedback * tone_r.lowpass(out_r));
        right.write(feedback * tone_l.lowpass(out_l));
        s.l[i] += out_l;
        s.r[i] += out_r;
    }
}

}  // namespace loops
