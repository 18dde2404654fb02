// tight_address_space.cpp - musicbox-tight-as HEADROOM_MB: opens the audio
// library on the sound server (PULSE_SERVER, as a client finds it) with only
// HEADROOM_MB of address space left to the process beyond what it uses
// already, plays one second, and closes.  Exit status 0 when every call
// succeeded; otherwise the failing call and its code on standard error, and 1.
// For the end-to-end case of a client that cannot map the server's shared
// memory.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fmod.h"
#include "open_system.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: musicbox-tight-as HEADROOM_MB\n");
        return 2;
    }
    unsigned long long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const unsigned long long used = pages * static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    const rlimit limit{used + std::strtoull(argv[1], nullptr, 10) * 1048576ULL, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    const fmodex_test::OpenedSystem o =
        fmodex_test::open_system(FMOD_OUTPUTTYPE_PULSEAUDIO, 0, 0, 4, nullptr);
    if (o.failed) {
        std::fprintf(stderr, "%s: %d\n", o.failed, o.result);
        return 1;
    }
    for (int i = 0; i < 100; ++i) {
        FMOD_System_Update(o.sys);
        usleep(10000);
    }
    return FMOD_System_Close(o.sys) == FMOD_OK ? 0 : 1;
}
