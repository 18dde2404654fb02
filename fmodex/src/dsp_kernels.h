// dsp_kernels.h - the unit types' signal processing: the kernel each type is
// given (dsp_kernel.h is what a kernel is; dsp_*.h the kernels).
#pragma once

#include <memory>

#include "dsp_kernel.h"
#include "fmod.h"

namespace fmodex {

// API thread, at unit creation.  Null for a type we do not have.
std::unique_ptr<DspKernel> make_dsp_kernel(FMOD_DSP_TYPE type, float sample_rate);

}  // namespace fmodex
