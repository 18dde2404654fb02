// bench_common.h - what every benchmark program shares: the 36 loops' file
// stems in load order (beat, basse1-7, delay1-7, flute1-7, organ1-7,
// shamisen1-7), a monotonic clock, and the CPU time of this process's threads.
#pragma once

#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

struct ThreadTime {
    long tid;
    std::string name;   // its comm
    int64_t cpu_ns;     // on the CPU since it started
    long long wakeups;  // voluntary context switches: each sleep it woke from
};

// Nanoseconds a thread has spent on the CPU, from its schedstat file; 0 if unreadable.
inline int64_t cpu_ns_from(const std::string &schedstat) {
    long long ns = 0;
    if (FILE *f = std::fopen(schedstat.c_str(), "r")) {
        if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
        std::fclose(f);
    }
    return ns;
}

// CPU time and wake-ups of each thread of this process, from
// /proc/self/task/*/ (schedstat, status, comm).
inline std::vector<ThreadTime> thread_times() {
    std::vector<ThreadTime> out;
    DIR *d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        ThreadTime t{std::atol(e->d_name), "", cpu_ns_from(base + "/schedstat"), 0};
        if (FILE *f = std::fopen((base + "/status").c_str(), "r")) {
            char line[128];
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &t.wakeups) == 1) break;
            std::fclose(f);
        }
        if (FILE *f = std::fopen((base + "/comm").c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, f)) t.name = std::string(buf, std::strcspn(buf, "\n"));
            std::fclose(f);
        }
        out.push_back(t);
    }
    closedir(d);
    return out;
}

}  // namespace bench
