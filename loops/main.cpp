// musicbox-loops DIR: synthesises the music box's 36 loops and writes them
// into DIR as 16-bit stereo WAV files at 44,100 Hz, the same bytes every run.
#include <sndfile.h>

#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif
#include <exception>
#include <filesystem>
#include <string>

#include "loopset.h"

namespace {

bool write_wav(const std::string &path, const loops::Stereo &loop) {
    SF_INFO info{};
    info.samplerate = loops::kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "musicbox-loops: cannot write %s: %s\n", path.c_str(),
                     sf_strerror(nullptr));
        return false;
    }
    const auto pcm = loops::to_pcm16(loop);
    const sf_count_t frames = static_cast<sf_count_t>(loop.frames());
    const bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
    if (!ok)
        std::fprintf(stderr, "musicbox-loops: short write to %s: %s\n", path.c_str(),
                     sf_strerror(f));
    return sf_close(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: musicbox-loops DIR\n");
        return 2;
    }
    // Every loop allocates the same few large buffers; keeping them in the heap
    // instead of mapping fresh zeroed pages each time saves most of the run's
    // system time (about 0.3 s).
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
#if defined(__SSE__)
    // Decaying filters and reverb tails would otherwise crawl through denormal
    // numbers, which are inaudible and many times slower.
    _mm_setcsr(_mm_getcsr() | 0x8040);  // flush to zero, denormals are zero
#endif
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "musicbox-loops: cannot create %s: %s\n", dir.c_str(),
                     ec.message().c_str());
        return 1;
    }
    try {
        for (const loops::LoopEntry &entry : loops::loop_set())
            if (!write_wav((dir / entry.name).string(), loops::make_loop(entry))) return 1;
    } catch (const std::exception &e) {
        // A line of notes that does not parse or leaves the scale.
        std::fprintf(stderr, "musicbox-loops: %s\n", e.what());
        return 1;
    }
    return 0;
}
