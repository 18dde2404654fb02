// dsp_filter.h - the lowpass and highpass units: one second-order section per
// side, with coefficients that glide to new settings instead of jumping.
#pragma once

#include "dsp_kernel.h"

namespace fmodex {

class BiquadFilter final : public DspKernel {
public:
    enum Mode { Lowpass, Highpass };

    // Cutoffs glide on a log-frequency scale with this time constant, so a
    // moved cutoff sweeps over a few tens of milliseconds instead of stepping.
    static constexpr double kGlideSeconds = 0.010;
    // Coefficients are recomputed at most once per tick of this many frames and
    // ramped linearly across it.  Ticks run on a frame count kept across calls,
    // so the output does not depend on how the mixer cuts its blocks.
    static constexpr int kTickFrames = 32;

    // API thread.
    BiquadFilter(Mode mode, float sample_rate);

    // Mixing thread.  params: [0] cutoff in Hz, [1] resonance (Q).
    void process(float *stereo, int frames, const float *params) noexcept override;
    void reset() noexcept override;
    void set_rate(float sample_rate) noexcept override;
    size_t state_bytes() const noexcept override;
    size_t save(void *dst) const noexcept override;
    void restore(const void *src) noexcept override;

    // Tests: use the portable resting loop even on a machine with AVX.
    void use_portable_loop() { avx_ = false; }

private:
    typedef double Pair __attribute__((vector_size(16)));  // left, right

    // Normalised so that a0 = 1.  Both shapes have b2 = b0, so b2 is not kept.
    struct Coefs {
        double b0, b1, a1, a2;
    };

    struct Saved;
    Coefs design(double log2_cutoff, double q) const noexcept;
    void start_tick() noexcept;
    void run_steady(float *stereo, int frames) noexcept;
    void run_ramp(float *stereo, int frames) noexcept;

    const Mode mode_;
    double rate_ = 0;  // Hz
    // Hz, just below the rate's Nyquist limit: the highest cutoff the filter
    // uses at this rate; higher settings are held here (the unit's stored
    // parameter keeps its value).
    double max_cutoff_ = 0;
    double glide_ = 0;  // share of the remaining distance covered per tick

    bool avx_ = false;                        // the machine runs the four-frame resting loop
    bool primed_ = false;                     // false until the first block after creation or reset
    float seen_cutoff_ = 0, seen_q_ = 0;      // the parameters last handed in
    double target_log2f_ = 0, target_q_ = 1;  // where the settings are going
    double cur_log2f_ = 0, cur_q_ = 1;        // where they are, log2 of Hz and Q
    int phase_ = 0;                           // frames into the current tick
    bool ramping_ = false;                    // coefficients move in this tick
    Coefs c_{}, step_{}, end_{};              // current, per-frame step, value at tick end

    // Direct form I state, both sides at once: the last two inputs and
    // outputs.  Double precision keeps low cutoffs (poles very near 1) accurate.
    Pair x1_{}, x2_{}, y1_{}, y2_{};
};

}  // namespace fmodex
