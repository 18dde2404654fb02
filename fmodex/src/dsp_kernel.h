// dsp_kernel.h - the seam between effect units (the system's objects) and
// their signal processing.
//
// A unit object (owned by the system, created on the API thread) holds its
// type, its parameters as atomics and one DspKernel.  The mixing thread
// reads the parameters once per block and hands them to process(); the kernel
// itself is touched by the mixing thread only, after creation.
#pragma once

#include <cstddef>
#include <memory>

#include "fmod.h"

namespace fmodex {

// A kernel runs at most this many times the rate it was made for (a unit on a
// channel whose frames come faster than the mix, before their resampling).
constexpr int kMaxKernelRateRatio = 4;

struct ParamRange {
    float min;
    float max;
    float def;
};

// Number of parameters of a unit type; 0 for a type we do not have.
int dsp_param_count(FMOD_DSP_TYPE type);
// The parameter table of a unit type (dsp_param_count entries), or null.
const ParamRange *dsp_params(FMOD_DSP_TYPE type);

class DspKernel {
public:
    virtual ~DspKernel() = default;
    // Mixing thread.  Processes `frames` interleaved stereo frames in place.
    // `params` holds dsp_param_count(type) current values, already validated.
    // Must not allocate, lock, log or touch the disk.
    virtual void process(float *stereo, int frames, const float *params) noexcept = 0;
    // Mixing thread.  Forgets the signal history (used when a unit goes into a path).
    virtual void reset() noexcept = 0;
    // Mixing thread.  The rate of the frames from now on, in Hz, at most
    // kMaxKernelRateRatio times the one it was made for; reset() follows.
    virtual void set_rate(float sample_rate) noexcept = 0;

    // Mixing thread.  The kernel's whole state (its signal history and what it
    // has derived from its parameters) copied out and put back, for running it
    // again from an earlier frame (a rewrite of the mix).  state_bytes() is
    // what save() would write now (a compressor's grows with the peaks its
    // window holds); save() returns the bytes it wrote, and restore() takes
    // what one save() of this kernel wrote.  No allocation.
    virtual size_t state_bytes() const noexcept = 0;
    virtual size_t save(void *dst) const noexcept = 0;
    virtual void restore(const void *src) noexcept = 0;
};

}  // namespace fmodex
