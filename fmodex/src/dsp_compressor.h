// dsp_compressor.h - the compressor unit: a stereo-linked, feed-forward peak
// limiter with attack and release smoothing and make-up gain.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp_kernel.h"

namespace fmodex {

// Cheap base-2 logarithm and power for the gain path, good to about 1e-6
// (a few millionths of a decibel); the mixing thread calls them per frame
// while it compresses.
// x > 0 and normal.
inline float fast_log2(float x) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int e = static_cast<int>((bits >> 23) & 0xff) - 127;
    bits = (bits & 0x007fffffu) | 0x3f800000u;  // mantissa m in [1, 2)
    float m;
    std::memcpy(&m, &bits, sizeof m);
    if (m > 1.41421356f) {  // centre the range on 1: m in [0.707, 1.414)
        m *= 0.5f;
        e += 1;
    }
    // log(m) = 2 atanh(t) with t = (m - 1) / (m + 1), |t| < 0.172.
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (2.0f + t2 * (2.0f / 3 + t2 * (2.0f / 5 + t2 * (2.0f / 7))));
    return static_cast<float>(e) + series * 1.44269504f;
}

// x <= 0; results below 2^-126 are flushed to zero.
inline float fast_exp2(float x) noexcept {
    if (x < -126.0f) return 0.0f;
    const float n = static_cast<float>(static_cast<int>(x - 0.5f));  // round to nearest
    const float f = (x - n) * 0.693147181f;                          // |f| <= ln2 / 2
    const float poly =
        1.0f +
        f * (1.0f +
             f * (0.5f + f * (1.0f / 6 + f * (1.0f / 24 + f * (1.0f / 120 + f * (1.0f / 720))))));
    const std::uint32_t bits = static_cast<std::uint32_t>(static_cast<int>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return poly * scale;
}

class Compressor final : public DspKernel {
public:
    // The detected level is the largest sample of either side over a short
    // window, so a steady tone reads as its peak and the gain does not ripple
    // with the waveform.  A release begins once a peak has left the window, so
    // the window is kept to a tenth of the release time: at most this long.
    static constexpr double kPeakWindowSeconds = 0.005;

    // API thread.  Allocates the peak window, long enough for kMaxKernelRateRatio
    // times this rate.
    explicit Compressor(float sample_rate);

    // Mixing thread.  params: [0] threshold dB, [1] attack ms, [2] release ms,
    // [3] make-up gain dB.
    void process(float *stereo, int frames, const float *params) noexcept override;
    void reset() noexcept override;
    void set_rate(float sample_rate) noexcept override;
    size_t state_bytes() const noexcept override;
    // The most that save() writes for a compressor running at `rate`.
    static size_t max_state_bytes(double rate);
    size_t save(void *dst) const noexcept override;
    void restore(const void *src) noexcept override;

private:
    struct Saved;
    void set_params(const float *params) noexcept;
    float detect(float peak) noexcept;

    double rate_;  // Hz

    // Derived from the parameters, recomputed only when they change.
    float params_[4] = {};
    bool have_params_ = false;
    float threshold_ = 1;       // linear, full scale = 1
    float threshold_log2_ = 0;  // the threshold in log2 units (1 = 6.02 dB)
    float attack_coef_ = 0;     // one-pole coefficient per frame
    float release_coef_ = 0;    // one-pole coefficient per frame
    float makeup_ = 1;          // linear

    // Sliding-window maximum: a ring of (frame, level) pairs whose levels fall
    // from front to back; the front is the window's peak.
    struct Peak {
        std::uint32_t frame;
        float level;
    };
    std::vector<Peak> ring_;    // the longest window + 1, sized at creation
    std::uint32_t window_ = 1;  // frames, from the release time
    std::uint32_t head_ = 0, count_ = 0;
    std::uint32_t frame_ = 0;  // frames seen since reset, wrapping

    // Gain applied before make-up, in log2 units: 0 is unity, -1 is -6.02 dB.
    float gain_log2_ = 0;
};

}  // namespace fmodex
