// realtime.h - the library's one policy for real-time scheduling: the
// threads that must not wait for the processor on a busy machine ask for
// SCHED_FIFO, each once, at its role's priority.
//
//   role       threads                                  priority
//   mixing     libpulse's main loop (the write           10
//              callback), PipeWire's data thread where
//              its module-rt did not make it real-time
//   streaming  the readers that refill the rings          5, below the mix
//
// On a machine whose every core was busy the streaming side went without the
// processor for most of a second at a time, and rings of a third of a second
// ran dry; the mix, without it, misses the server's requests.  A thread that
// is real-time already (PipeWire's module-rt) is left as it is.  Without the
// privilege the request is refused, and the thread runs as before.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace fmodex {

enum class RealTimeRole { kMixing, kStreaming };

inline void make_real_time(RealTimeRole role) {
    if (sched_getscheduler(0) != SCHED_OTHER) return;
    sched_param p{};
    p.sched_priority = role == RealTimeRole::kMixing ? 10 : 5;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

}  // namespace fmodex
