// dsp_kernels.cpp - the factory that gives each unit type its kernel.
#include "dsp_kernels.h"

#include "dsp_compressor.h"
#include "dsp_filter.h"

namespace fmodex {

// API thread, at unit creation.
std::unique_ptr<DspKernel> make_dsp_kernel(FMOD_DSP_TYPE type, float sample_rate) {
    switch (type) {
    case FMOD_DSP_TYPE_LOWPASS:
        return std::make_unique<BiquadFilter>(BiquadFilter::Lowpass, sample_rate);
    case FMOD_DSP_TYPE_HIGHPASS:
        return std::make_unique<BiquadFilter>(BiquadFilter::Highpass, sample_rate);
    case FMOD_DSP_TYPE_COMPRESSOR: return std::make_unique<Compressor>(sample_rate);
    default: return nullptr;
    }
}

}  // namespace fmodex
