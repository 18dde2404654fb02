// fake_fmod.cpp - the recording double of the audio library (see fake_fmod.h).
#include "fake_fmod.h"

#include <map>

namespace fake {
namespace {

// One planned failure. `nth` is an absolute position in the per-name count, not a distance from
// the moment of planning: fail() converts it, so planned_result only compares for equality.
struct Plan {
    std::string name;
    int nth;  // 0: every call
    FMOD_RESULT code;
};

std::vector<Call> recorded;
std::vector<Plan> plans;
// Failed calls count too. fail() reads this through operator[], which enters a zero for a name
// that was not called yet.
std::map<std::string, int> counts;  // calls per name since the plans were made
// Keyed by the unit's address. A unit gets its entry on the first successful add or remove; a unit
// without one counts as inactive.
std::map<const void *, bool> unit_flags;
std::uintptr_t next_handle = 0x10000;

// Counts the call and gives the code planned for it, FMOD_OK if none.
FMOD_RESULT planned_result(const std::string &name) {
    // Counted before the plans are searched, so the first call has n = 1 and a failing call also
    // uses up a number.
    int n = ++counts[name];
    // The earliest matching plan wins: after fail(x, 0, A) and then fail(x, 1, B), the next call
    // gives A. Plans are not used up, but one with a fixed position matches once, because the
    // count only rises until reset().
    for (const Plan &plan : plans)
        if (plan.name == name && (plan.nth == 0 || plan.nth == n)) return plan.code;
    return FMOD_OK;
}

// Records `call`; when it succeeds, writes a fresh handle through `slot`.
template <typename T>
FMOD_RESULT finish(Call call, T **slot) {
    FMOD_RESULT result = planned_result(call.name);
    call.result = result;
    // On failure the caller's variable keeps its old value and `out` stays null. A null slot is
    // allowed and means that no handle is made.
    if (result == FMOD_OK && slot != nullptr) {
        *slot = make<T>();
        call.out = *slot;
    }
    // Logged last because the log keeps a copy: result and out must be filled in by now. Failed
    // calls are logged as well.
    recorded.push_back(call);
    return result;
}

// For calls that create nothing. T is spelled out as void because nullptr gives the compiler
// nothing to deduce it from.
FMOD_RESULT finish(Call call) {
    return finish<void>(std::move(call), nullptr);
}

}  // namespace

// next_handle is left alone, so handles given out before a reset never equal those given out after
// it.
void reset() {
    recorded.clear();
    plans.clear();
    counts.clear();
    unit_flags.clear();
}

// This is the live log, not a copy: the next recorded call may move its elements, so do not hold a
// reference to one across further calls.
const std::vector<Call> &calls() {
    return recorded;
}

void fail(const std::string &name, int nth, FMOD_RESULT code) {
    // After two calls of a name, nth 1 is stored as 3 and matches when the third call raises the
    // count to 3. Zero is stored unchanged, as the mark for every call.
    plans.push_back({name, nth == 0 ? 0 : counts[name] + nth, code});
}

bool active(const FMOD_DSP *dsp) {
    // find() rather than operator[], so that asking about an unknown unit does not enter it.
    auto it = unit_flags.find(dsp);
    return it != unit_flags.end() && it->second;
}

const void *new_handle() {
    // Stepped before use, so the first handle is 0x10010 and the initial value itself is never
    // given out.
    next_handle += 0x10;
    return reinterpret_cast<const void *>(next_handle);
}

void record(const Call &call) {
    recorded.push_back(call);
}

std::vector<Call> calls_named(const std::string &name) {
    // Copies, so the result stays valid when more calls are recorded or the log is reset.
    std::vector<Call> out;
    for (const Call &call : recorded)
        if (call.name == name) out.push_back(call);
    return out;
}

}  // namespace fake

using fake::Call;

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM **system) {
    return fake::finish(Call{.name = "FMOD_System_Create"}, system);
}

FMOD_RESULT FMOD_System_SetOutput(FMOD_SYSTEM *system, FMOD_OUTPUTTYPE output) {
    return fake::finish(Call{.name = "FMOD_System_SetOutput", .target = system, .i = output});
}

FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM *system, int maxchannels, FMOD_INITFLAGS flags,
                             void *extradriverdata) {
    return fake::finish(Call{.name = "FMOD_System_Init",
                             .target = system,
                             .i = maxchannels,
                             .j = static_cast<int>(flags),
                             .extra = extradriverdata});
}

FMOD_RESULT FMOD_System_Update(FMOD_SYSTEM *system) {
    return fake::finish(Call{.name = "FMOD_System_Update", .target = system});
}

FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM *system) {
    return fake::finish(Call{.name = "FMOD_System_Close", .target = system});
}

FMOD_RESULT FMOD_System_CreateStream(FMOD_SYSTEM *system, const char *name, FMOD_MODE mode,
                                     FMOD_CREATESOUNDEXINFO *exinfo, FMOD_SOUND **sound) {
    // A null name is logged as an empty string, because std::string cannot be built from null. Of
    // exinfo only the address is kept, so its contents cannot be checked from the log later.
    return fake::finish(Call{.name = "FMOD_System_CreateStream",
                             .target = system,
                             .i = static_cast<int>(mode),
                             .text = name ? name : "",
                             .extra = exinfo},
                        sound);
}

FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM *system, FMOD_CHANNELINDEX channelid,
                                  FMOD_SOUND *sound, FMOD_BOOL paused, FMOD_CHANNEL **channel) {
    return fake::finish(Call{.name = "FMOD_System_PlaySound",
                             .target = system,
                             .arg = sound,
                             .i = channelid,
                             .j = paused},
                        channel);
}

FMOD_RESULT FMOD_Channel_SetVolume(FMOD_CHANNEL *channel, float volume) {
    return fake::finish(Call{.name = "FMOD_Channel_SetVolume", .target = channel, .f = volume});
}

FMOD_RESULT FMOD_System_CreateChannelGroup(FMOD_SYSTEM *system, const char *name,
                                           FMOD_CHANNELGROUP **channelgroup) {
    return fake::finish(
        Call{.name = "FMOD_System_CreateChannelGroup", .target = system, .text = name ? name : ""},
        channelgroup);
}

FMOD_RESULT FMOD_System_CreateDSPByType(FMOD_SYSTEM *system, FMOD_DSP_TYPE type, FMOD_DSP **dsp) {
    return fake::finish(Call{.name = "FMOD_System_CreateDSPByType", .target = system, .i = type},
                        dsp);
}

FMOD_RESULT FMOD_System_AddDSP(FMOD_SYSTEM *system, FMOD_DSP *dsp,
                               FMOD_DSPCONNECTION **connection) {
    // The connection pointer is only logged; nothing is written through it.
    FMOD_RESULT result = fake::finish(
        Call{.name = "FMOD_System_AddDSP", .target = system, .arg = dsp, .extra = connection});
    // Set only on success, so a planned failure leaves the unit as it was.
    if (result == FMOD_OK) fake::unit_flags[dsp] = true;
    return result;
}

FMOD_RESULT FMOD_Channel_AddDSP(FMOD_CHANNEL *channel, FMOD_DSP *dsp,
                                FMOD_DSPCONNECTION **connection) {
    FMOD_RESULT result = fake::finish(
        Call{.name = "FMOD_Channel_AddDSP", .target = channel, .arg = dsp, .extra = connection});
    if (result == FMOD_OK) fake::unit_flags[dsp] = true;
    return result;
}

FMOD_RESULT FMOD_DSP_GetActive(FMOD_DSP *dsp, FMOD_BOOL *active) {
    FMOD_RESULT result = fake::finish(Call{.name = "FMOD_DSP_GetActive", .target = dsp});
    // The parameter hides the function of the same name, hence the qualified call. A failing call
    // leaves *active untouched.
    if (result == FMOD_OK && active != nullptr) *active = fake::active(dsp) ? 1 : 0;
    return result;
}

FMOD_RESULT FMOD_DSP_Remove(FMOD_DSP *dsp) {
    FMOD_RESULT result = fake::finish(Call{.name = "FMOD_DSP_Remove", .target = dsp});
    if (result == FMOD_OK) fake::unit_flags[dsp] = false;
    return result;
}

FMOD_RESULT FMOD_DSP_SetParameter(FMOD_DSP *dsp, int index, float value) {
    return fake::finish(
        Call{.name = "FMOD_DSP_SetParameter", .target = dsp, .i = index, .f = value});
}

}  // extern "C"
