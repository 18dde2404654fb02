// denormals.h - denormal floats off while the mixer runs: flushed to zero
// (FTZ) and read as zero (DAZ), so that a fading tail or a filter's decaying
// history costs no more than any other sample, and the thread's own setting
// given back when the mixer returns.  The thread may be the program's (the
// file output mixes in FMOD_System_Update) or the sound server's (PipeWire's
// data thread), whose arithmetic is not ours to change.
#pragma once

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace fmodex {

class DenormalsOff {
public:
#if defined(__SSE__)
    DenormalsOff() noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFtzDaz);
    }
    ~DenormalsOff() {
        _mm_setcsr(saved_);
    }

private:
    static constexpr unsigned kFtzDaz = 0x8040;
    unsigned saved_;
#else
    DenormalsOff() noexcept {}
#endif
    DenormalsOff(const DenormalsOff &) = delete;
    DenormalsOff &operator=(const DenormalsOff &) = delete;
};

}  // namespace fmodex
