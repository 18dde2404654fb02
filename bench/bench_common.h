// bench_common.h - what every benchmark program shares: the 36 loops' file
// stems in load order (beat, basse1-7, delay1-7, flute1-7, organ1-7,
// shamisen1-7) and a monotonic clock.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

namespace bench {

constexpr int kLoops = 36;

// File stem of loop i in load order.
inline std::string loop_name(int i) {
    static const char *kFamilies[] = {"basse", "delay", "flute", "organ", "shamisen"};
    if (i == 0) return "beat";
    return std::string(kFamilies[(i - 1) / 7]) + std::to_string((i - 1) % 7 + 1);
}

// CLOCK_MONOTONIC in nanoseconds.
inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace bench
