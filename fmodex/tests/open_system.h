// open_system.h - a system of the audio library opened on an output in one
// call: for the library's tests, the reliability tests and the benchmarks,
// which each report a failed step their own way.
#pragma once

#include "fmod.h"
#include "fmodex_ext.h"

namespace fmodex_test {

// The system, and the first call that failed with what it gave (`failed` is
// nullptr when none did).  A created system stays in `sys` even when a later
// step failed, for the caller to close.
struct OpenedSystem {
    FMOD_SYSTEM *sys = nullptr;
    const char *failed = nullptr;
    FMOD_RESULT result = FMOD_OK;
};

// Creates a system on `output`, mixing at `rate` Hz in blocks of `block`
// frames (0: the library's default), and initialises it with `channels`
// channels.  `out_path` is the WAV file the file output writes (nullptr for
// the other outputs); `window` the frames the file output keeps to mix again.
inline OpenedSystem open_system(FMOD_OUTPUTTYPE output, int rate, int block, int channels,
                                const char *out_path, int window = 0) {
    OpenedSystem o;
    const auto ok = [&o](FMOD_RESULT r, const char *call) {
        if (r != FMOD_OK) {
            o.failed = call;
            o.result = r;
        }
        return r == FMOD_OK;
    };
    if (!ok(FMOD_System_Create(&o.sys), "FMOD_System_Create")) return o;
    if (!ok(FMOD_System_SetOutput(o.sys, output), "FMOD_System_SetOutput")) return o;
    if (!ok(FMODX_System_SetMixFormat(o.sys, rate, block), "FMODX_System_SetMixFormat")) return o;
    if (window &&
        !ok(FMODX_System_SetRewriteWindow(o.sys, window), "FMODX_System_SetRewriteWindow"))
        return o;
    ok(FMOD_System_Init(o.sys, channels, 0, const_cast<char *>(out_path)), "FMOD_System_Init");
    return o;
}

}  // namespace fmodex_test
