// dsp_kernel.cpp - the parameter tables of the three unit types.
#include "dsp_kernel.h"

namespace fmodex {

namespace {

// Index order is the public one: FMOD_DSP_FILTER_* and FMOD_DSP_COMPRESSOR_*.
constexpr ParamRange kLowpassParams[] = {
    {10.0f, 22000.0f, 5000.0f},  // cutoff, Hz
    {1.0f, 10.0f, 1.0f},         // resonance (the filter's Q)
};
constexpr ParamRange kHighpassParams[] = {
    {1.0f, 22000.0f, 5000.0f},  // cutoff, Hz
    {1.0f, 10.0f, 1.0f},        // resonance (the filter's Q)
};
constexpr ParamRange kCompressorParams[] = {
    {-60.0f, 0.0f, 0.0f},     // threshold, dB
    {10.0f, 200.0f, 50.0f},   // attack, ms
    {20.0f, 1000.0f, 50.0f},  // release, ms
    {0.0f, 30.0f, 0.0f},      // make-up gain, dB
};

template <int N>
constexpr int count_of(const ParamRange (&)[N]) {
    return N;
}

}  // namespace

// Any thread: the tables are constant.
int dsp_param_count(FMOD_DSP_TYPE type) {
    switch (type) {
    case FMOD_DSP_TYPE_LOWPASS: return count_of(kLowpassParams);
    case FMOD_DSP_TYPE_HIGHPASS: return count_of(kHighpassParams);
    case FMOD_DSP_TYPE_COMPRESSOR: return count_of(kCompressorParams);
    default: return 0;
    }
}

const ParamRange *dsp_params(FMOD_DSP_TYPE type) {
    switch (type) {
    case FMOD_DSP_TYPE_LOWPASS: return kLowpassParams;
    case FMOD_DSP_TYPE_HIGHPASS: return kHighpassParams;
    case FMOD_DSP_TYPE_COMPRESSOR: return kCompressorParams;
    default: return nullptr;
    }
}

}  // namespace fmodex
