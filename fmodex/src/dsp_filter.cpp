// dsp_filter.cpp - second-order lowpass and highpass sections designed after
// the audio-EQ cookbook, with gliding coefficients and flushed state.
#include "dsp_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fmodex {

namespace {

// State below this is dropped at the end of a block: it is inaudible, and
// letting it decay further would reach subnormal numbers.
constexpr double kFlush = 1e-20;
// Settings this close to their target are snapped onto it (octaves, Q units).
constexpr double kSnapOctaves = 1e-3;
constexpr double kSnapQ = 1e-3;

typedef double Pair __attribute__((vector_size(16)));         // left, right
typedef long long PairMask __attribute__((vector_size(16)));  // per-side comparison result

inline Pair load_frame(const float *p) {
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
#else
    return Pair{p[0], p[1]};
#endif
}

// A decaying tail can pass through subnormal floats inside one block, and the
// stages after this one would pay for them: outputs this small become zero.
// Off the state's feedback path, so it costs the recursion nothing.
inline void store_frame(float *p, Pair y) {
    const PairMask sign = {static_cast<long long>(0x8000000000000000ull),
                           static_cast<long long>(0x8000000000000000ull)};
    const Pair magnitude = reinterpret_cast<Pair>(reinterpret_cast<PairMask>(y) & ~sign);
    const PairMask audible = magnitude >= Pair{1e-30, 1e-30};
    y = reinterpret_cast<Pair>(reinterpret_cast<PairMask>(y) & audible);
#if defined(__SSE2__)
    _mm_storel_pi(reinterpret_cast<__m64 *>(p), _mm_cvtpd_ps(y));
#else
    p[0] = static_cast<float>(y[0]);
    p[1] = static_cast<float>(y[1]);
#endif
}

#if defined(__x86_64__) && (defined(__clang__) || __GNUC__ >= 12)
#define MUSICBOX_FILTER_AVX 1

typedef double Quad __attribute__((vector_size(32)));         // two frames: L, R, L, R
typedef long long QuadMask __attribute__((vector_size(32)));  // per-lane comparison result

// The resting filter on machines with AVX: four frames per step, two frames
// to a register.  Each output is written in terms of the two outputs before
// the step (Y1 = y[n-1], Y2 = y[n-2]):
//   y[n+k] = G[k] + p[k] Y1 + q[k] Y2
// G is the recursion run from zero state over the step's feed-forward part;
// it does not depend on the previous step, so the loop-carried chain is one
// multiply and two adds per four frames.  No fused multiply-adds: the result
// is the same on every machine with AVX.
__attribute__((target("avx"))) void run_steady_avx(double b0s, double b1s, double a1s, double a2s,
                                                   double *state, float *p, int frames) noexcept {
    // h: the impulse response of 1 / A(z), so G[k] = sum of h[j] F[k-j];
    // p, q: the response to Y1 and Y2 with no input.
    const double h1 = -a1s, h2 = a1s * a1s - a2s, h3 = -a1s * h2 - a2s * h1;
    double ps[4], qs[4];
    ps[0] = -a1s;
    qs[0] = -a2s;
    ps[1] = -a1s * ps[0] - a2s;
    qs[1] = -a1s * qs[0];
    for (int k = 2; k < 4; ++k) {
        ps[k] = -a1s * ps[k - 1] - a2s * ps[k - 2];
        qs[k] = -a1s * qs[k - 1] - a2s * qs[k - 2];
    }
    const Quad b0 = {b0s, b0s, b0s, b0s}, b1 = {b1s, b1s, b1s, b1s};
    const Quad hA = {0, 0, h1, h1}, hB1 = {h1, h1, h1, h1}, hB2 = {h2, h2, h2, h2},
               hB3 = {0, 0, h3, h3};
    const Quad pA = {ps[0], ps[0], ps[1], ps[1]}, qA = {qs[0], qs[0], qs[1], qs[1]};
    const Quad pB = {ps[2], ps[2], ps[3], ps[3]}, qB = {qs[2], qs[2], qs[3], qs[3]};
    const QuadMask sign = {static_cast<long long>(0x8000000000000000ull),
                           static_cast<long long>(0x8000000000000000ull),
                           static_cast<long long>(0x8000000000000000ull),
                           static_cast<long long>(0x8000000000000000ull)};
    const Quad tiny = {1e-30, 1e-30, 1e-30, 1e-30};
    // state: x[n-1] L R, x[n-2] L R, y[n-1] L R, y[n-2] L R
    Quad xp = {state[2], state[3], state[0], state[1]};  // frames n-2, n-1
    Quad yp = {state[6], state[7], state[4], state[5]};
    for (int i = 0; i + 4 <= frames; i += 4, p += 8) {
        const Quad xa = _mm256_cvtps_pd(_mm_loadu_ps(p));      // frames n, n+1
        const Quad xb = _mm256_cvtps_pd(_mm_loadu_ps(p + 4));  // frames n+2, n+3
        const Quad fA = b0 * (xa + xp) + b1 * __builtin_shufflevector(xp, xa, 2, 3, 4, 5);
        const Quad fB = b0 * (xb + xa) + b1 * __builtin_shufflevector(xa, xb, 2, 3, 4, 5);
        const Quad f0 = __builtin_shufflevector(fA, fA, 0, 1, 0, 1);
        const Quad gA = fA + hA * f0;
        const Quad gB =
            fB + (hB1 * __builtin_shufflevector(fA, fB, 2, 3, 4, 5) + (hB2 * fA + hB3 * f0));
        const Quad y1 = __builtin_shufflevector(yp, yp, 2, 3, 2, 3);
        const Quad y2 = __builtin_shufflevector(yp, yp, 0, 1, 0, 1);
        Quad ya = gA + (pA * y1 + qA * y2);
        Quad yb = gB + (pB * y1 + qB * y2);
        xp = xb;
        yp = yb;
        // Outputs too small to hear become zero (see store_frame).
        ya = reinterpret_cast<Quad>(
            reinterpret_cast<QuadMask>(ya) &
            (reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(ya) & ~sign) >= tiny));
        yb = reinterpret_cast<Quad>(
            reinterpret_cast<QuadMask>(yb) &
            (reinterpret_cast<Quad>(reinterpret_cast<QuadMask>(yb) & ~sign) >= tiny));
        _mm_storeu_ps(p, _mm256_cvtpd_ps(ya));
        _mm_storeu_ps(p + 4, _mm256_cvtpd_ps(yb));
    }
    state[0] = xp[2];
    state[1] = xp[3];
    state[2] = xp[0];
    state[3] = xp[1];
    state[4] = yp[2];
    state[5] = yp[3];
    state[6] = yp[0];
    state[7] = yp[1];
}
#endif

}  // namespace

BiquadFilter::BiquadFilter(Mode mode, float sample_rate) : mode_(mode) {
    set_rate(sample_rate);
#if MUSICBOX_FILTER_AVX
    avx_ = __builtin_cpu_supports("avx");
#endif
}

void BiquadFilter::set_rate(float sample_rate) noexcept {
    if (rate_ == sample_rate) return;
    rate_ = sample_rate;
    max_cutoff_ = 0.45 * sample_rate;
    glide_ = 1.0 - std::exp(-kTickFrames / (kGlideSeconds * sample_rate));
    seen_cutoff_ = seen_q_ = 0;  // the parameters are converted again, for this rate
}

void BiquadFilter::reset() noexcept {
    x1_ = x2_ = y1_ = y2_ = Pair{};
    primed_ = false;
}

// Everything process() changes; the rate and what follows from it stay (a
// path's rate is fixed while a rewrite can reach back).
struct BiquadFilter::Saved {
    bool primed;
    float seen_cutoff, seen_q;
    double target_log2f, target_q, cur_log2f, cur_q;
    int phase;
    bool ramping;
    Coefs c, step, end;
    Pair x1, x2, y1, y2;
};

size_t BiquadFilter::state_bytes() const noexcept {
    return sizeof(Saved);
}

size_t BiquadFilter::save(void *dst) const noexcept {
    const Saved s{primed_, seen_cutoff_, seen_q_, target_log2f_, target_q_, cur_log2f_, cur_q_,
                  phase_,  ramping_,     c_,      step_,         end_,      x1_,        x2_,
                  y1_,     y2_};
    std::memcpy(dst, &s, sizeof s);
    return sizeof s;
}

void BiquadFilter::restore(const void *src) noexcept {
    Saved s;
    std::memcpy(&s, src, sizeof s);
    primed_ = s.primed;
    seen_cutoff_ = s.seen_cutoff;
    seen_q_ = s.seen_q;
    target_log2f_ = s.target_log2f;
    target_q_ = s.target_q;
    cur_log2f_ = s.cur_log2f;
    cur_q_ = s.cur_q;
    phase_ = s.phase;
    ramping_ = s.ramping;
    c_ = s.c;
    step_ = s.step;
    end_ = s.end;
    x1_ = s.x1;
    x2_ = s.x2;
    y1_ = s.y1;
    y2_ = s.y2;
}

BiquadFilter::Coefs BiquadFilter::design(double log2_cutoff, double q) const noexcept {
    const double w0 = 2.0 * M_PI * std::exp2(log2_cutoff) / rate_;
    const double sin_w0 = std::sin(w0);
    const double cos_w0 = std::cos(w0);
    const double alpha = sin_w0 / (2.0 * q);
    const double inv_a0 = 1.0 / (1.0 + alpha);
    Coefs c;
    if (mode_ == Lowpass) {
        // 1 - cos(w0) written as 2 sin^2(w0/2): no cancellation at low cutoffs.
        const double s = std::sin(0.5 * w0);
        const double one_minus_cos = 2.0 * s * s;
        c.b0 = 0.5 * one_minus_cos * inv_a0;
        c.b1 = one_minus_cos * inv_a0;
    } else {
        const double one_plus_cos = 1.0 + cos_w0;
        c.b0 = 0.5 * one_plus_cos * inv_a0;
        c.b1 = -one_plus_cos * inv_a0;
    }
    c.a1 = -2.0 * cos_w0 * inv_a0;
    c.a2 = (1.0 - alpha) * inv_a0;
    return c;
}

// Runs at each tick boundary: lands the previous ramp exactly, then moves the
// settings one glide step and ramps towards the coefficients of the new point.
void BiquadFilter::start_tick() noexcept {
    if (ramping_) {
        c_ = end_;
        ramping_ = false;
    }
    if (cur_log2f_ == target_log2f_ && cur_q_ == target_q_) return;
    cur_log2f_ += glide_ * (target_log2f_ - cur_log2f_);
    cur_q_ += glide_ * (target_q_ - cur_q_);
    if (std::fabs(target_log2f_ - cur_log2f_) < kSnapOctaves &&
        std::fabs(target_q_ - cur_q_) < kSnapQ) {
        cur_log2f_ = target_log2f_;
        cur_q_ = target_q_;
    }
    end_ = design(cur_log2f_, cur_q_);
    const double k = 1.0 / kTickFrames;
    step_ = {(end_.b0 - c_.b0) * k, (end_.b1 - c_.b1) * k, (end_.a1 - c_.a1) * k,
             (end_.a2 - c_.a2) * k};
    ramping_ = true;
}

// The recursion y[n] = F[n] - a1 y[n-1] - a2 y[n-2] (F: the feed-forward
// part) is a chain of dependent multiply-adds, and that chain, not the
// arithmetic, bounds the speed.  At rest two frames are taken per step, the
// second written in terms of the two outputs before the pair:
//   y[n+1] = F[n+1] - a1 F[n] + (a1^2 - a2) y[n-1] + a1 a2 y[n-2]
// so a step's chain is one multiply and two adds for two frames.
void BiquadFilter::run_steady(float *p, int frames) noexcept {
#if MUSICBOX_FILTER_AVX
    if (avx_ && frames >= 4) {
        const int n4 = frames & ~3;
        double st[8] = {x1_[0], x1_[1], x2_[0], x2_[1], y1_[0], y1_[1], y2_[0], y2_[1]};
        run_steady_avx(c_.b0, c_.b1, c_.a1, c_.a2, st, p, n4);
        x1_ = Pair{st[0], st[1]};
        x2_ = Pair{st[2], st[3]};
        y1_ = Pair{st[4], st[5]};
        y2_ = Pair{st[6], st[7]};
        p += 2 * n4;
        frames -= n4;
    }
#endif
    // Elsewhere, and for the last frames of a block: two frames per step.
    const Pair b0 = {c_.b0, c_.b0}, b1 = {c_.b1, c_.b1};
    const Pair a1 = {c_.a1, c_.a1}, a2 = {c_.a2, c_.a2};
    const double c1s = c_.a1 * c_.a1 - c_.a2, c2s = c_.a1 * c_.a2;
    const Pair c1 = {c1s, c1s}, c2 = {c2s, c2s};
    Pair x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
    int i = 0;
    for (; i + 2 <= frames; i += 2, p += 4) {
        const Pair x0 = load_frame(p);
        const Pair xa = load_frame(p + 2);
        const Pair f0 = b0 * (x0 + x2) + b1 * x1;
        const Pair fa = b0 * (xa + x1) + b1 * x0;
        const Pair y0 = f0 - (a1 * y1 + a2 * y2);
        const Pair ya = (fa - a1 * f0) + (c1 * y1 + c2 * y2);
        store_frame(p, y0);
        store_frame(p + 2, ya);
        x2 = x0;
        x1 = xa;
        y2 = y0;
        y1 = ya;
    }
    if (i < frames) {
        const Pair x0 = load_frame(p);
        const Pair y0 = (b0 * (x0 + x2) + b1 * x1) - (a1 * y1 + a2 * y2);
        store_frame(p, y0);
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
    }
    x1_ = x1;
    x2_ = x2;
    y1_ = y1;
    y2_ = y2;
}

// While coefficients move, one frame per step; direct form I keeps its state
// as plain past samples, so moving coefficients leave no mismatched state.
void BiquadFilter::run_ramp(float *p, int frames) noexcept {
    Coefs c = c_;
    Pair x1 = x1_, x2 = x2_, y1 = y1_, y2 = y2_;
    for (int i = 0; i < frames; ++i, p += 2) {
        c.b0 += step_.b0;
        c.b1 += step_.b1;
        c.a1 += step_.a1;
        c.a2 += step_.a2;
        const Pair x0 = load_frame(p);
        const Pair y0 = (c.b0 * (x0 + x2) + c.b1 * x1) - (c.a1 * y1 + c.a2 * y2);
        store_frame(p, y0);
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
    }
    c_ = c;
    x1_ = x1;
    x2_ = x2;
    y1_ = y1;
    y2_ = y2;
}

void BiquadFilter::process(float *stereo, int frames, const float *params) noexcept {
    if (!primed_ || params[0] != seen_cutoff_ || params[1] != seen_q_) {
        seen_cutoff_ = params[0];
        seen_q_ = params[1];
        target_log2f_ = std::log2(std::clamp(static_cast<double>(params[0]), 1.0, max_cutoff_));
        target_q_ = std::clamp(static_cast<double>(params[1]), 0.5, 20.0);
    }
    if (!primed_) {
        // Nothing has been heard through this filter yet: start at the target.
        cur_log2f_ = target_log2f_;
        cur_q_ = target_q_;
        c_ = end_ = design(cur_log2f_, cur_q_);
        ramping_ = false;
        primed_ = true;
    }

    while (frames > 0) {
        if (phase_ == 0) start_tick();
        int n;
        if (ramping_) {
            n = std::min(frames, kTickFrames - phase_);
            run_ramp(stereo, n);
        } else {
            // At the target nothing happens at tick boundaries, and the target
            // cannot move inside this call: run to the end of the block.
            const bool at_rest = cur_log2f_ == target_log2f_ && cur_q_ == target_q_;
            n = at_rest ? frames : std::min(frames, kTickFrames - phase_);
            run_steady(stereo, n);
        }
        phase_ = (phase_ + n) % kTickFrames;
        stereo += 2 * n;
        frames -= n;
    }

    for (int side = 0; side < 2; ++side) {
        const double st[4] = {x1_[side], x2_[side], y1_[side], y2_[side]};
        bool finite = true, tiny = true;
        for (double v : st) {
            finite = finite && std::isfinite(v);
            tiny = tiny && std::fabs(v) < kFlush;
        }
        // A non-finite input would otherwise stay in the state for good.
        if (!finite || tiny) x1_[side] = x2_[side] = y1_[side] = y2_[side] = 0;
    }
}

}  // namespace fmodex
