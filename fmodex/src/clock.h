// clock.h - the library's one clock: CLOCK_MONOTONIC in nanoseconds, for
// timestamps that any thread takes (the volume calls, the mix's hand-offs,
// the buffer ladder's stretches, the readers' stalls).
#pragma once

#include <time.h>

namespace fmodex {

inline long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace fmodex
