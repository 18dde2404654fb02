// pulse_standby.cpp - the sound-server output's mixing thread while the
// server is away: the supervisor (pulse_connection.cpp) mixes block after
// block at the real-time pace and drops the result, so that the loops keep
// their place and the structure changes keep being applied.
//
// Who owns what: the API thread makes the block at start; the supervisor
// owns it and the mixer's role from the entry to keep_mixing to its return.
#include "clock.h"
#include "output.h"
#include "output_pulse.h"

namespace fmodex {

void PulseStandby::start(MixFace mixer) {
    mixer_ = mixer;
    block_.reset(new float[size_t(mixer.block()) * 2]);
}

void PulseStandby::keep_mixing(int ms, PulseConnection &connection) {
    mixer_.hand_over();  // from the main loop thread, which has stopped
    const long long end = monotonic_ns() + (long long)ms * 1000000LL;
    mix_in_real_time(mixer_, block_.get(),
                     [&] { return monotonic_ns() < end && !connection.closing(); });
    mixer_.hand_over();  // to the next main loop's thread, or to this one again
}

}  // namespace fmodex
