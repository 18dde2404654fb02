// test_safety_limiter.cpp - the last stage before the clip: what stays under
// full scale passes bit for bit, whatever would reach it comes out under it
// at once (no delay), and the gain comes back afterwards.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp_safety_limiter.h"

namespace fmodex {
namespace {

constexpr int kRate = 48000;

std::vector<float> sine(double amp, int frames) {
    std::vector<float> v(2 * size_t(frames));
    for (int i = 0; i < frames; ++i)
        v[2 * size_t(i)] = v[2 * size_t(i) + 1] =
            float(amp * std::sin(2 * M_PI * 997.0 * i / kRate));
    return v;
}

TEST(SafetyLimiter, UnderTheThresholdNothingChangesOverItNothingReachesFullScale) {
    struct Case {
        double amp;
        bool untouched;
    };
    const Case cases[] = {{0.5, true},  {0.95, true}, {0.99999, true},
                          {1.5, false}, {2.0, false}, {8.0, false}};
    for (const Case &c : cases) {
        const std::vector<float> in = sine(c.amp, kRate / 10);
        std::vector<float> out = in;
        SafetyLimiter lim;
        for (size_t at = 0; at < out.size(); at += 2 * 256)  // in blocks, as the mixer runs it
            lim.process(out.data() + at, int(std::min<size_t>(256, (out.size() - at) / 2)), kRate);
        // The rise to the first frame that would reach full scale passes as
        // it is (there is no look-ahead); from there on, nothing passes the ceiling.
        float peak = 0, later = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            peak = std::max(peak, std::fabs(out[i]));
            if (i >= out.size() / 2) later = std::max(later, std::fabs(out[i]));
        }
        if (c.untouched) {
            EXPECT_EQ(out, in) << c.amp;
        } else {
            EXPECT_LT(peak, 1.0f) << c.amp;
            EXPECT_LE(later, SafetyLimiter::kCeiling * (1 + 1e-6f)) << c.amp;
            EXPECT_GT(later, 0.95f) << c.amp;  // turned down to the ceiling, no further
        }
    }
}

TEST(SafetyLimiter, ActsOnTheFrameThatIsOverAndRecovers) {
    std::vector<float> v(2 * size_t(kRate), 0.25f);
    v[2000] = v[2001] = 4.0f;  // one frame 12 dB over full scale
    SafetyLimiter lim;
    lim.process(v.data(), kRate, kRate);
    EXPECT_LE(v[2000], SafetyLimiter::kCeiling * (1 + 1e-6f));
    EXPECT_FLOAT_EQ(v[1998], 0.25f);                   // nothing before it: no look-ahead, no delay
    EXPECT_LT(v[2002], 0.25f);                         // turned down just after
    EXPECT_FLOAT_EQ(v[2 * size_t(kRate) - 2], 0.25f);  // and back to unity within a second
}

}  // namespace
}  // namespace fmodex
