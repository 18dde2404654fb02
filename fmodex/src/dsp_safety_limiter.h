// dsp_safety_limiter.h - the last stage before the clip pass: keeps the mix
// under full scale without delaying it. Runs on the mixing thread only.
//
// Below the threshold (-1 dBFS) nothing is touched, bit for bit: a mix that
// never reaches it comes out exactly as it went in. A frame over it is
// brought under the ceiling (-0.1 dBFS) at once (no look-ahead, so no delay),
// along a soft knee rather than a hard clip, and the gain then recovers over
// about 50 ms, so a burst of overs is turned down rather than squared off.
#pragma once

namespace fmodex {

class SafetyLimiter {
public:
    static constexpr float kThreshold = 0.891250938f;  // -1 dBFS
    static constexpr float kCeiling = 0.988553095f;    // -0.1 dBFS
    static constexpr double kReleaseMs = 50.0;

    // In place on `frames` interleaved stereo frames mixed at `rate` Hz.
    void process(float *p, int frames, int rate) noexcept;

private:
    float depth_ = 0.0f;    // 1 - the gain
    float release_ = 0.0f;  // per-frame coefficient for rate_
    int rate_ = 0;
};

}  // namespace fmodex
