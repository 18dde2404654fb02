// fuzz_stream.cpp - libFuzzer target: arbitrary bytes opened as a looping
// stream and a few blocks of it rendered through the file output.
//
// The input is written to an in-memory file and opened by its /proc path, so
// the library's own path handling, libsndfile's parsing, the streaming
// thread, the rate conversion and the mixer all see it as they would a loop
// on disk.  Each input gets a fresh system, closed before the next.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fmod.h"
#include "fmodex_ext.h"

namespace {

int memory_file(const char *name) {
    const int fd = memfd_create(name, 0);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

// A result the library must never give for an input it merely dislikes.
void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_stream: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int in_fd = memory_file("fuzz-input");
    static const int out_fd = memory_file("fuzz-render");
    static const std::string in_path = "/proc/self/fd/" + std::to_string(in_fd);
    static const std::string out_path = "/proc/self/fd/" + std::to_string(out_fd);

    if (ftruncate(in_fd, 0) != 0 || ftruncate(out_fd, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(in_fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }

    FMOD_SYSTEM *sys = nullptr;
    require(FMOD_System_Create(&sys) == FMOD_OK, "FMOD_System_Create failed");
    require(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_WAVWRITER_NRT) == FMOD_OK,
            "SetOutput failed");
    require(FMODX_System_SetMixFormat(sys, 44100, 256) == FMOD_OK, "SetMixFormat failed");
    require(FMOD_System_Init(sys, 2, 0, const_cast<char *>(out_path.c_str())) == FMOD_OK,
            "Init failed");

    FMOD_SOUND *sound = nullptr;
    const FMOD_RESULT r = FMOD_System_CreateStream(
        sys, in_path.c_str(), FMOD_LOOP_NORMAL | FMOD_2D | FMOD_HARDWARE, nullptr, &sound);
    // Bad bytes are refused with a file or format code, nothing else.
    require(r == FMOD_OK || r == FMOD_ERR_FILE_BAD || r == FMOD_ERR_FILE_EOF ||
                r == FMOD_ERR_FORMAT || r == FMOD_ERR_MEMORY,
            "CreateStream gave an unexpected code");
    if (r == FMOD_OK) {
        FMOD_CHANNEL *channel = nullptr;
        require(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, sound, 0, &channel) == FMOD_OK,
                "PlaySound failed");
        for (int i = 0; i < 24; ++i) FMOD_System_Update(sys);
    }
    FMOD_System_Close(sys);
    return 0;
}
