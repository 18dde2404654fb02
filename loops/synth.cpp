// Synthesis toolkit of the loop generator: the parts that do not fit in a
// header line (tables, filter design, the string, reverb, echo, folding).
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

namespace {
// The polyBLEP residual that rounds a unit step at phase 0.
double blep(double t, double dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}
}  // namespace

float saw_blep(double phase, double dt) {
    return static_cast<float>(2.0 * phase - 1.0 - blep(phase, dt));
}

float square_blep(double phase, double dt) {
    double half = phase + 0.5;
    if (half >= 1.0) half -= 1.0;
    return 0.5f * (saw_blep(phase, dt) - saw_blep(half, dt));
}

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

// ---------------------------------------------------------------- string

PluckedString::PluckedString(double hz, float brightness, double ring_s)
    : line_(static_cast<size_t>(kRate / 20.0)),
      period_(kRate / hz),
      loss_(1.0f),
      bright_(std::clamp(brightness, 0.0f, 1.0f)),
      ring_s_(ring_s) {
    set_hz(hz);
}

void PluckedString::set_hz(double hz) {
    period_ = std::max(2.0, kRate / hz);
    loss_ = static_cast<float>(std::pow(1e-3, period_ / (ring_s_ * kRate)));
}

float PluckedString::next() {
    // The loop filter y = (1-s) v[n] + s v[n-1] delays by about s frames; the
    // read position takes that off so the string stays in tune.
    const float s = 0.5f * (1.0f - bright_);
    const float v = line_.read(std::max(1.0, period_ - s));
    const float y = ((1.0f - s) * v + s * last_) * loss_;
    last_ = v;
    // The excitation enters the loop but is heard only once it has gone round
    // (one period later), shaped by the string rather than as raw noise.
    line_.write(y + pending_);
    pending_ = 0.0f;
    return y;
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
// One channel of the reverb: four feedback combs (each with a low-pass in its
// loop) in parallel, then two allpasses in series. Every delay lives in its
// own 2048-frame ring addressed from one shared write index, so a frame costs
// no wrap tests; the loop filters' states stay in registers for the run.
class ReverbChannel {
public:
    ReverbChannel(size_t spread, float feedback, float damp)
        : comb_delay_{1116 + spread, 1277 + spread, 1356 + spread, 1491 + spread},
          ap_delay_{556 + spread, 441 + spread},
          feedback_(feedback),
          damp_(damp) {}

    // Adds the reverb of in[0..n) to out[0..n).
    void run(const float *in, float *out, size_t n) {
        const float fb = feedback_, damp = damp_;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;  // comb loop-filter states
        float *c0 = comb_[0];
        float *c1 = comb_[1];
        float *c2 = comb_[2];
        float *c3 = comb_[3];
        float *a0 = ap_[0];
        float *a1 = ap_[1];
        const size_t d0 = comb_delay_[0], d1 = comb_delay_[1], d2 = comb_delay_[2],
                     d3 = comb_delay_[3];
        const size_t e0 = ap_delay_[0], e1 = ap_delay_[1];
        for (size_t i = 0, w = kRing; i < n;
             ++i, ++w) {  // w starts a ring ahead so w - delay never wraps below 0
            const size_t at = w & kMask;
            const float x = in[i];
            const float o0 = c0[(w - d0) & kMask], o1 = c1[(w - d1) & kMask];
            const float o2 = c2[(w - d2) & kMask], o3 = c3[(w - d3) & kMask];
            s0 = o0 + (s0 - o0) * damp;
            s1 = o1 + (s1 - o1) * damp;
            s2 = o2 + (s2 - o2) * damp;
            s3 = o3 + (s3 - o3) * damp;
            c0[at] = x + s0 * fb;
            c1[at] = x + s1 * fb;
            c2[at] = x + s2 * fb;
            c3[at] = x + s3 * fb;
            float y = (o0 + o1) + (o2 + o3);
            const float b0 = a0[(w - e0) & kMask];
            a0[at] = y + b0 * 0.5f;
            y = b0 - y;
            const float b1 = a1[(w - e1) & kMask];
            a1[at] = y + b1 * 0.5f;
            out[i] += b1 - y;
        }
    }

private:
    static constexpr size_t kRing = 2048;  // > the longest delay below
    static constexpr size_t kMask = kRing - 1;
    float comb_[4][kRing] = {};
    float ap_[2][kRing] = {};
    size_t comb_delay_[4];  // frames
    size_t ap_delay_[2];    // frames
    float feedback_, damp_;
};
}  // namespace

void add_reverb(Stereo &s, float send, float size, float damping) {
    const float feedback = 0.70f + 0.28f * std::clamp(size, 0.0f, 1.0f);
    const float gain = send * 0.18f;
    std::vector<float> in(s.frames());
    for (size_t i = 0; i < s.frames(); ++i) in[i] = (s.l[i] + s.r[i]) * gain;
    std::make_unique<ReverbChannel>(0, feedback, damping)->run(in.data(), s.l.data(), s.frames());
    std::make_unique<ReverbChannel>(23, feedback, damping)
        ->run(in.data(), s.r.data(), s.frames());  // offset for width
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
