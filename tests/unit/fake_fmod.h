// fake_fmod.h - a recording double of the audio library for the program's
// unit tests: a second implementation of fmod.h that records every call with
// its arguments, hands out distinct handles that point at nothing, keeps an
// active flag per effect unit, and fails chosen calls with chosen codes.
// Single-threaded, like the program.
#ifndef MUSICBOX_FAKE_FMOD_H
#define MUSICBOX_FAKE_FMOD_H

#include <fmod.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fake {

// One recorded call.  Fields a call does not have stay zero or empty.
struct Call {
    std::string name{};            // e.g. "FMOD_System_CreateStream"
    const void *target = nullptr;  // the object acted on: system, channel or unit
    const void *arg = nullptr;     // a second handle: the sound played, the unit added
    int i = 0;                     // output type, channel count, mode, channel index,
                                   // unit type or parameter index
    int j = 0;                     // init flags or the paused flag
    float f = 0.0f;                // volume or parameter value
    std::string text{};            // path or group name
    const void *extra = nullptr;   // exinfo, driver data or connection out-pointer
    const void *out = nullptr;     // the handle written; null when the call failed
    int result = 0;                // what the call returned
};

// Forgets every call, failure plan and unit flag.
void reset();
const std::vector<Call> &calls();
// Makes the nth call named `name` from now on (1 = the next one) return
// `code`; nth 0 makes every such call fail.  A failing call writes no handle
// and changes no flag.
void fail(const std::string &name, int nth, FMOD_RESULT code);
// The active flag of a unit: set by FMOD_Channel_AddDSP and FMOD_System_AddDSP,
// cleared by FMOD_DSP_Remove.
bool active(const FMOD_DSP *dsp);

// A new distinct handle, for records built by a test.
const void *new_handle();
template <typename T>
T *make() {
    return static_cast<T *>(const_cast<void *>(new_handle()));
}

// Appends a call made to another double (the SDL one) so that one log holds
// the order of both.
void record(const Call &call);

// The calls of one name, in order.
std::vector<Call> calls_named(const std::string &name);

}  // namespace fake

#endif
