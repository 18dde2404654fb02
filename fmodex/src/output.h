// output.h - where the mix goes, and so which thread mixes:
//
//   output                  file                 the mixing thread
//   desktop's sound server  output_desktop.cpp   (picks one of the two below)
//   PipeWire, native        output_pipewire.cpp  PipeWire's data thread, in the
//                                                stream's process callback; while
//                                                the daemon is away, its supervisor
//   sound server (libpulse) output_pulse.cpp     libpulse's main loop thread, in the
//                           pulse_stream.cpp     stream's write callback; while the
//                           pulse_standby.cpp    server is away, the supervisor
//                                                (pulse_connection.cpp)
//   no sound                output_nosound.cpp   a pacing thread of its own
//   file (not real-time)    output_wav.cpp       the API thread, in FMOD_System_Update
//
// The Output calls themselves run on the API thread.
#pragma once

#include <time.h>

#include <memory>

#include "fmod.h"
#include "fmodex_ext.h"
#include "mix_face.h"
#include "realtime.h"

namespace fmodex {

class Output {
public:
    virtual ~Output() = default;
    // API thread, at init before the mixer exists: fills *rate with the output's
    // rate (or keeps the asked one).  FMOD_OK or an error code.
    virtual FMOD_RESULT open(void *extradriverdata, int *rate) = 0;
    // API thread, after open(): the frames of mix that the mixer should keep
    // for MixFace::rewrite() at `rate`, 0 for none.
    virtual int window_frames(int rate) const {
        (void)rate;
        return 0;
    }
    // API thread, before open(): the window a caller asks of an output that
    // keeps none of its own (the file output, for tests).
    virtual void ask_window(int frames) { (void)frames; }
    // API thread: mixes the kept window again from frame `from` (MixFace::
    // rewrite) and puts it in place of what went out; *start and *frames say
    // what was rewritten.  FMOD_ERR_PLUGIN_MISSING where the caller cannot
    // ask for it (a real-time output rewrites on its own).
    virtual FMOD_RESULT rewrite(uint64_t from, uint64_t *start, int *frames) {
        (void)from;
        *start = 0;
        *frames = 0;
        return FMOD_ERR_PLUGIN_MISSING;
    }
    // API thread, at init once the mixer is ready: starts mixing.
    virtual FMOD_RESULT start(MixFace mix) = 0;
    // API thread, from FMOD_System_Update.
    virtual void update() {}
    // API thread, at close: mixing has stopped when it returns.
    virtual void stop() = 0;
    virtual bool realtime() const { return true; }
    virtual void stats(FMODX_STATS *s) const {
        s->latency_us = -1;
        s->buffer_us = -1;
        s->buffer_granted_us = -1;
        s->server_connected = 0;
        s->reconnects = 0;
    }
};

std::unique_ptr<Output> make_wav_output();
std::unique_ptr<Output> make_nosound_output();
std::unique_ptr<Output> make_pulse_output();
std::unique_ptr<Output> make_pipewire_output();
// Type 13: PipeWire natively where a daemon answers, else libpulse.
std::unique_ptr<Output> make_desktop_output();

// The outputs, by the type that FMOD_System_SetOutput takes: the one table
// (system.cpp) that init picks from.
struct OutputEntry {
    FMOD_OUTPUTTYPE type;
    std::unique_ptr<Output> (*make)();
};
// The entry for `type`, or null when there is none.
const OutputEntry *find_output(FMOD_OUTPUTTYPE type);

// The mixing thread when nothing pulls the mix (the no-sound output, or the
// sound-server output while the server is away): mixes block after block at
// the real-time pace and drops the result, for as long as keep_going() says.
// Paced by absolute deadlines, so the mean rate holds.
template <typename KeepGoing>
void mix_in_real_time(MixFace mixer, float *block, KeepGoing keep_going) {
    const long long period = 1000000000LL * mixer.block() / mixer.rate();  // ns
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (keep_going()) {
        mixer.mix(block);
        mixer.delivered();
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

}  // namespace fmodex
