// BS.1770 loudness: K-weighting and gated blocks.
#include "loudness.h"

#include <cmath>
#include <limits>
#include <numbers>

namespace loops {

namespace {

// Each channel passes sample by sample through two filters and is squared; the squares are
// averaged over overlapping blocks, and two gating passes over the block powers give the final
// figure. Averages are taken on linear power throughout, with decibels used only to compare
// against a gate and to return the result. Filter state starts at zero for every call, so calls
// share nothing.
constexpr double kPi = std::numbers::pi;

// A biquad in direct form I, coefficients normalised by a0.
struct Biquad {
    // The order of these members matters: the filters below fill them by position in a braced
    // list, and the state after them then starts at zero.
    double b0, b1, b2, a1, a2;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double run(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The two stages of BS.1770's K-weighting for any rate, from the analogue
// prototype the 48 kHz coefficients of the standard come from.
std::vector<double> k_weighted_squares(const std::vector<float> &x, int rate) {
    double k = std::tan(kPi * 1681.974450955533 / rate);
    const double q1 = 0.7071752369554196, vh = std::pow(10.0, 3.999843853973347 / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1.0 + k / q1 + k * k;
    Biquad shelf{(vh + vb * k / q1 + k * k) / a0, 2.0 * (k * k - vh) / a0,
                 (vh - vb * k / q1 + k * k) / a0, 2.0 * (k * k - 1.0) / a0,
                 (1.0 - k / q1 + k * k) / a0};
    k = std::tan(kPi * 38.13547087602444 / rate);
    const double q2 = 0.5003270373238773;
    a0 = 1.0 + k / q2 + k * k;
    // The feed-forward terms 1, -2, 1 sum to zero, so a constant offset in the signal adds no
    // loudness once the filter settles.
    Biquad high{1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q2 + k * k) / a0};
    std::vector<double> sq(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double y = high.run(shelf.run(x[i]));
        sq[i] = y * y;
    }
    return sq;
}

}  // namespace

double lufs(const std::vector<float> &l, const std::vector<float> &r, int rate) {
    const std::vector<double> sl = k_weighted_squares(l, rate), sr = k_weighted_squares(r, rate);
    // At 44,100 Hz a block is 17,640 frames and the hop 4,410. A tail too short for a whole block
    // is not measured.
    const size_t block = static_cast<size_t>(0.4 * rate), hop = block / 4;
    std::vector<double> power;  // mean square of each block, both channels summed
    for (size_t at = 0; at + block <= sl.size(); at += hop) {
        double sum = 0.0;
        // Both channels are indexed by the left one's length, so the right must be at least as
        // long.
        for (size_t i = at; i < at + block; ++i) sum += sl[i] + sr[i];
        power.push_back(sum / static_cast<double>(block));
    }
    const auto loudness = [](double p) { return -0.691 + 10.0 * std::log10(p); };
    const auto gated_mean = [&](double gate_lufs) {
        double sum = 0.0;
        size_t n = 0;
        for (double p : power)
            if (p > 0.0 && loudness(p) > gate_lufs) {
                sum += p;
                ++n;
            }
        return n ? sum / static_cast<double>(n) : 0.0;
    };
    const double absolute = gated_mean(-70.0);
    if (absolute <= 0.0) return -std::numeric_limits<double>::infinity();
    // The loudest block is never below the mean, so it passes a gate 10 LU lower and this second
    // mean cannot be empty.
    return loudness(gated_mean(loudness(absolute) - 10.0));
}

}  // namespace loops
