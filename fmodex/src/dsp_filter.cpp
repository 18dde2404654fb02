// dsp_filter.cpp - second-order lowpass and highpass sections designed after
// the audio-EQ cookbook, with gliding coefficients and flushed state.
#include "dsp_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fmodex {

namespace {

// State below this is dropped at the end of a block: it is inaudible, and
// letting it decay further would reach subnormal numbers.
constexpr double kFlush = 1e-20;
// Settings this close to their target are snapped onto it (octaves, Q units).
constexpr double kSnapOctaves = 1e-3;
constexpr double kSnapQ = 1e-3;

typedef double Pair __attribute__((vector_size(16)));          // left, right
typedef long long PairMask __attribute__((vector_size(16)));  // per-side comparison result

inline Pair load_frame(const float *p)
{
#if defined(__SSE2__)
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
#else
    return Pair{p[0], p[1]};
#endif
}

// A decaying tail can pass through subnormal floats inside one block, and the
// stages after this one would pay for them: outputs this small become zero.
// Off the state's feedback path, so it costs the recursion nothing.
inline void store_frame(float *p, Pair y)
{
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

}  // namespace

BiquadFilter::BiquadFilter(Mode mode, float sample_rate)
    : mode_(mode),
      rate_(sample_rate),
      max_cutoff_(0.45 * sample_rate),
      glide_(1.0 - std::exp(-kTickFrames / (kGlideSeconds * sample_rate)))
{
}

void BiquadFilter::reset() noexcept
{
    x1_ = x2_ = y1_ = y2_ = Pair{};
    primed_ = false;
}

BiquadFilter::Coefs BiquadFilter::design(double log2_cutoff, double q) const noexcept
{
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
void BiquadFilter::start_tick() noexcept
{
    if (ramping_) {
        c_ = end_;
        ramping_ = false;
    }
    if (cur_log2f_ == target_log2f_ && cur_q_ == target_q_)
        return;
    cur_log2f_ += glide_ * (target_log2f_ - cur_log2f_);
    cur_q_ += glide_ * (target_q_ - cur_q_);
    if (std::fabs(target_log2f_ - cur_log2f_) < kSnapOctaves &&
        std::fabs(target_q_ - cur_q_) < kSnapQ) {
        cur_log2f_ = target_log2f_;
        cur_q_ = target_q_;
    }
    end_ = design(cur_log2f_, cur_q_);
    const double k = 1.0 / kTickFrames;
    step_ = {(end_.b0 - c_.b0) * k, (end_.b1 - c_.b1) * k, (end_.a1 - c_.a1) * k, (end_.a2 - c_.a2) * k};
    ramping_ = true;
}

// The recursion y[n] = F[n] - a1 y[n-1] - a2 y[n-2] (F: the feed-forward
// part) is a chain of dependent multiply-adds, and that chain, not the
// arithmetic, bounds the speed.  At rest two frames are taken per step, the
// second written in terms of the two outputs before the pair:
//   y[n+1] = F[n+1] - a1 F[n] + (a1^2 - a2) y[n-1] + a1 a2 y[n-2]
// so a step's chain is one multiply and two adds for two frames.
void BiquadFilter::run_steady(float *p, int frames) noexcept
{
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
void BiquadFilter::run_ramp(float *p, int frames) noexcept
{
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

void BiquadFilter::process(float *stereo, int frames, const float *params) noexcept
{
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
        if (phase_ == 0)
            start_tick();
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
        if (!finite || tiny)
            x1_[side] = x2_[side] = y1_[side] = y2_[side] = 0;
    }
}

}  // namespace fmodex
