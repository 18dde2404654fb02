// dsp_compressor.cpp - the compressor unit's gain computer and smoothing.
//
// Each frame: the peak of both sides goes into a short sliding-window maximum;
// when that level is over the threshold the wanted gain is the one that brings
// it exactly to the threshold (an infinite ratio), otherwise unity.  The
// applied gain follows the wanted one through a one-pole filter in the log
// domain, with the attack time constant while the gain falls and the release
// time constant while it rises.  Make-up gain is applied last.
#include "dsp_compressor.h"

#include <algorithm>
#include <cmath>

namespace fmodex {

namespace {

constexpr float kLog2PerDb = 0.166096405f;  // 1 / (20 log10 2)
// A gain this close to unity (log2 units, about 6e-7 dB) is taken as unity, so
// a signal that stops being compressed is passed through bit for bit again.
constexpr float kUnitySnap = 1e-7f;

float one_pole_coef(double ms, double rate) {
    return static_cast<float>(std::exp(-1000.0 / (ms * rate)));
}

}  // namespace

Compressor::Compressor(float sample_rate)
    : rate_(sample_rate),
      ring_(static_cast<std::size_t>(kPeakWindowSeconds * kMaxKernelRateRatio * sample_rate) + 2) {}

void Compressor::set_rate(float sample_rate) noexcept {
    if (rate_ == sample_rate) return;
    rate_ = sample_rate;
    have_params_ = false;  // coefficients and window again, for this rate
}

void Compressor::reset() noexcept {
    head_ = count_ = 0;
    frame_ = 0;
    gain_log2_ = 0;
}

// The scalars process() changes, then the window's entries front to back.
struct Compressor::Saved {
    float params[4];
    bool have_params;
    float threshold, threshold_log2, attack_coef, release_coef, makeup;
    std::uint32_t window, head, count, frame;
    float gain_log2;
};

size_t Compressor::state_bytes() const noexcept {
    return sizeof(Saved) + count_ * sizeof(Peak);
}

size_t Compressor::max_state_bytes(double rate) {
    return sizeof(Saved) + (static_cast<std::size_t>(kPeakWindowSeconds * rate) + 2) * sizeof(Peak);
}

size_t Compressor::save(void *dst) const noexcept {
    Saved s{{params_[0], params_[1], params_[2], params_[3]},
            have_params_,
            threshold_,
            threshold_log2_,
            attack_coef_,
            release_coef_,
            makeup_,
            window_,
            head_,
            count_,
            frame_,
            gain_log2_};
    unsigned char *p = static_cast<unsigned char *>(dst);
    std::memcpy(p, &s, sizeof s);
    p += sizeof s;
    const std::uint32_t cap = static_cast<std::uint32_t>(ring_.size());
    const std::uint32_t first = std::min(count_, cap - head_);
    std::memcpy(p, ring_.data() + head_, first * sizeof(Peak));
    std::memcpy(p + first * sizeof(Peak), ring_.data(), (count_ - first) * sizeof(Peak));
    return sizeof s + count_ * sizeof(Peak);
}

void Compressor::restore(const void *src) noexcept {
    const unsigned char *p = static_cast<const unsigned char *>(src);
    Saved s;
    std::memcpy(&s, p, sizeof s);
    p += sizeof s;
    std::copy(s.params, s.params + 4, params_);
    have_params_ = s.have_params;
    threshold_ = s.threshold;
    threshold_log2_ = s.threshold_log2;
    attack_coef_ = s.attack_coef;
    release_coef_ = s.release_coef;
    makeup_ = s.makeup;
    window_ = s.window;
    head_ = s.head;
    count_ = s.count;
    frame_ = s.frame;
    gain_log2_ = s.gain_log2;
    const std::uint32_t cap = static_cast<std::uint32_t>(ring_.size());
    const std::uint32_t first = std::min(count_, cap - head_);
    std::memcpy(ring_.data() + head_, p, first * sizeof(Peak));
    std::memcpy(ring_.data(), p + first * sizeof(Peak), (count_ - first) * sizeof(Peak));
}

void Compressor::set_params(const float *p) noexcept {
    if (have_params_ && std::equal(p, p + 4, params_)) return;
    std::copy(p, p + 4, params_);
    have_params_ = true;
    threshold_log2_ = p[0] * kLog2PerDb;
    threshold_ = static_cast<float>(std::pow(10.0, p[0] / 20.0));
    attack_coef_ = one_pole_coef(std::max(p[1], 0.01f), rate_);
    release_coef_ = one_pole_coef(std::max(p[2], 0.01f), rate_);
    makeup_ = static_cast<float>(std::pow(10.0, p[3] / 20.0));
    const double window_s = std::min(kPeakWindowSeconds, 0.1e-3 * p[2]);
    window_ = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(window_s * rate_), 1,
                                        static_cast<std::uint32_t>(ring_.size()) - 1);
}

// Pushes this frame's peak into the window and returns the window's maximum.
float Compressor::detect(float peak) noexcept {
    const std::uint32_t cap = static_cast<std::uint32_t>(ring_.size());
    // Drop from the back every level the new one hides.
    std::uint32_t tail = head_ + count_;  // one past the back, unwrapped
    if (tail >= cap) tail -= cap;
    while (count_ > 0) {
        const std::uint32_t back = tail == 0 ? cap - 1 : tail - 1;
        if (ring_[back].level > peak) break;
        tail = back;
        --count_;
    }
    ring_[tail] = {frame_, peak};
    ++count_;
    // Drop from the front what has left the window (more than one entry only
    // when the window has just been shortened).
    while (frame_ - ring_[head_].frame >= window_) {
        head_ = head_ + 1 == cap ? 0 : head_ + 1;
        --count_;
    }
    ++frame_;
    return ring_[head_].level;
}

void Compressor::process(float *p, int frames, const float *params) noexcept {
    set_params(params);
    const float threshold = threshold_, threshold_log2 = threshold_log2_;
    const float attack = attack_coef_, release = release_coef_;
    const float makeup = makeup_;
    float g = gain_log2_;
    for (int i = 0; i < frames; ++i, p += 2) {
        const float level = detect(std::max(std::fabs(p[0]), std::fabs(p[1])));
        const float want = level > threshold ? threshold_log2 - fast_log2(level) : 0.0f;
        const float coef = want < g ? attack : release;
        g = want + coef * (g - want);
        if (g > -kUnitySnap && want == 0.0f) g = 0.0f;
        if (g != 0.0f) {
            const float gain = fast_exp2(g) * makeup;
            p[0] *= gain;
            p[1] *= gain;
        } else if (makeup != 1.0f) {
            p[0] *= makeup;
            p[1] *= makeup;
        }
    }
    // A non-finite input must not stay in the gain for good.
    gain_log2_ = std::isfinite(g) ? g : 0.0f;
}

}  // namespace fmodex
