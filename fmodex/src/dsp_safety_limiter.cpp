// dsp_safety_limiter.cpp - see dsp_safety_limiter.h.
#include "dsp_safety_limiter.h"

#include <cmath>

namespace fmodex {

void SafetyLimiter::process(float *p, int frames, int rate) noexcept {
    if (rate != rate_) {
        rate_ = rate;
        release_ = static_cast<float>(std::exp(-1000.0 / (kReleaseMs * rate)));
    }
    // The reduction (1 - gain) is what is kept and decays: near unity the
    // gain itself could not move by so little in a float.
    float d = depth_;
    if (d == 0.0f) {
        // At unity, a block with no sample at full scale (nor a NaN) goes by
        // untouched: one pass the compiler can vectorise.
        int reach = 0;
        for (int i = 0; i < 2 * frames; ++i) reach += !(std::fabs(p[i]) < kThreshold);
        if (reach == 0) return;
    }
    for (int i = 0; i < frames; ++i, p += 2) {
        if (d == 0.0f && std::fabs(p[0]) < kThreshold && std::fabs(p[1]) < kThreshold) continue;
        const float peak = std::fmax(std::fabs(p[0]), std::fabs(p[1]));
        // Recover towards unity; while recovering, nothing goes over the
        // ceiling, and from unity nothing reaches full scale: such a frame
        // goes to the ceiling.
        const float limit = d > 0.0f ? kCeiling : kThreshold;
        d *= release_;
        if (d < 1e-7f) d = 0.0f;
        float g = 1.0f - d;
        const float over = peak * g;
        if (over >= limit) {
            g *= kCeiling / over;
            d = 1.0f - g;
        }
        if (d != 0.0f) {
            p[0] *= g;
            p[1] *= g;
        }
    }
    depth_ = std::isfinite(d) ? d : 0.0f;
}

}  // namespace fmodex
