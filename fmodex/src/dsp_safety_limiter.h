// dsp_safety_limiter.h - the last stage before the clip pass: keeps the mix
// from reaching full scale without delaying it. Runs on the mixing thread only.
//
// A mix that never reaches full scale (1.0, what the clip would cut) is not
// touched, bit for bit, however close it comes: every frame-exact render
// stays exact. A frame that would reach it is brought to
// the ceiling (-0.1 dBFS) at once (no look-ahead, so no delay: the step is
// at most 0.1 dB where it acts), and the gain then recovers over about 50 ms,
// so a burst of overs is turned down rather than squared off by the clip.
#pragma once

namespace fmodex {

class SafetyLimiter {
public:
    static constexpr float kThreshold = 1.0f;        // full scale
    static constexpr float kCeiling = 0.988553095f;  // -0.1 dBFS
    static constexpr double kReleaseMs = 50.0;

    // In place on `frames` interleaved stereo frames mixed at `rate` Hz.
    void process(float *p, int frames, int rate) noexcept;

private:
    float depth_ = 0.0f;    // 1 - the gain
    float release_ = 0.0f;  // per-frame coefficient for rate_
    int rate_ = 0;
};

}  // namespace fmodex
