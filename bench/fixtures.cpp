// fixtures.cpp - makes the benchmark's WAV loops: 36 stereo 16-bit 44.1 kHz
// files per set, by deterministic synthesis, cached under a directory.
//
//   bench_fixtures DIR
//
// makes, unless already there with the right length:
//   DIR/loops60/rededadudizudora/<name>.wav    36 loops of 60 s
//   DIR/loops600/rededadudizudora/<name>.wav   36 loops of 600 s
//   DIR/marker/rededadudizudora/<name>.wav     36 loops of 1 s: silence but
//       for one impulse at frame 0, on the left for the beat and on the right
//       for every other loop, so each loop's start shows in a rendered mix.
//   DIR/heard/rededadudizudora/<name>.wav      36 loops of 1 s for listening on
//       the sink: the beat a steady 443 Hz sine on the left (any inserted
//       silence or lost frame breaks it; at 443 Hz no loss short of a second
//       leaves its phase whole), the bass lines silent, every other
//       loop a 1 kHz sine on the right, so a key's loop starts where the right
//       channel leaves digital silence.  Both tones fill the second exactly.
// The names are the music box's own, so a set can also be played by it.
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace fs = std::filesystem;

namespace {

using bench::kLoops;
using bench::loop_name;

constexpr int kRate = 44100;

long frames_in(const fs::path &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return -1;
    sf_close(f);
    return (info.channels == 2 && info.samplerate == kRate) ? long(info.frames) : -1;
}

// A loop of its own pitch and rhythm: a two-harmonic tone gated on the
// sixteenths of a 2 s bar chosen by a small generator seeded by the index, so
// every whole number of bars loops seamlessly.  Peak about 0.06 so that the 36
// summed stay mostly below full scale.
void synth(int index, int64_t first, int frames, int16_t *out) {
    const int octave = index / 24;
    const double f0 = 55.0 * std::pow(2.0, (index % 24) / 12.0) * (1 + octave);
    uint32_t pattern = 0x9E3779B9u * uint32_t(index + 1);
    pattern ^= pattern >> 13;
    const int sixteenth = kRate * 2 / 16;
    for (int n = 0; n < frames; ++n) {
        int64_t t = first + n;
        int step = int((t / sixteenth) % 16);
        double env = 0;
        if ((pattern >> step) & 1u) {
            double in_step = double(t % sixteenth) / sixteenth;
            env = std::exp(-4.0 * in_step);
        }
        double ph = 2 * M_PI * f0 * double(t) / kRate;
        double s = 0.06 * env * (0.7 * std::sin(ph) + 0.3 * std::sin(2 * ph));
        double l = s * (0.6 + 0.4 * ((index & 1) ? 1 : 0));
        double r = s * (0.6 + 0.4 * ((index & 1) ? 0 : 1));
        out[2 * n] = int16_t(std::lrint(l * 32767));
        out[2 * n + 1] = int16_t(std::lrint(r * 32767));
    }
}

void impulse(int index, int64_t first, int frames, int16_t *out) {
    std::memset(out, 0, sizeof(int16_t) * 2 * size_t(frames));
    // 1/64 of full scale: all 36 summed stay well below clipping.
    if (first == 0 && frames > 0) out[index == 0 ? 0 : 1] = 512;
}

enum class Kind { tune, marker, heard };

// Amplitude of the heard set's tones: 28 of them summed stay below 0.6.
constexpr double kHeardLevel = 0.02;

void heard(int index, int64_t first, int frames, int16_t *out) {
    const bool beat = index == 0, bass = index >= 1 && index <= 7;
    for (int n = 0; n < frames; ++n) {
        const double t = double(first + n) / kRate;
        const double s =
            bass ? 0.0 : kHeardLevel * std::sin(2 * M_PI * (beat ? 443.0 : 1000.0) * t);
        out[2 * n] = beat ? int16_t(std::lrint(s * 32767)) : 0;
        out[2 * n + 1] = beat ? 0 : int16_t(std::lrint(s * 32767));
    }
}

bool write_loop(const fs::path &path, int index, int64_t total, Kind kind) {
    long have = frames_in(path);
    if (have == total) return true;
    fs::path tmp = path;
    tmp += ".part";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (!f) {
        std::fprintf(stderr, "bench_fixtures: cannot write %s: %s\n", tmp.c_str(),
                     sf_strerror(nullptr));
        return false;
    }
    constexpr int kChunk = 1 << 16;
    std::vector<int16_t> buf(2 * kChunk);
    for (int64_t done = 0; done < total;) {
        int n = int(std::min<int64_t>(kChunk, total - done));
        switch (kind) {
        case Kind::tune: synth(index, done, n, buf.data()); break;
        case Kind::marker: impulse(index, done, n, buf.data()); break;
        case Kind::heard: heard(index, done, n, buf.data()); break;
        }
        if (sf_writef_short(f, buf.data(), n) != n) {
            sf_close(f);
            return false;
        }
        done += n;
    }
    sf_close(f);
    fs::rename(tmp, path);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_fixtures DIR\n");
        return 2;
    }
    struct Set {
        const char *dir;
        int64_t frames;
        Kind kind;
    };
    const Set sets[] = {{"loops60", 60LL * kRate, Kind::tune},
                        {"loops600", 600LL * kRate, Kind::tune},
                        {"marker", kRate, Kind::marker},
                        {"heard", kRate, Kind::heard}};
    struct Job {
        fs::path path;
        int index;
        int64_t frames;
        Kind kind;
    };
    std::vector<Job> jobs;
    for (const Set &s : sets) {
        fs::path dir = fs::path(argv[1]) / s.dir / "rededadudizudora";
        fs::create_directories(dir);
        for (int i = 0; i < kLoops; ++i)
            jobs.push_back({dir / (loop_name(i) + ".wav"), i, s.frames, s.kind});
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    constexpr int kWorkers = 4;
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (size_t j; (j = next++) < jobs.size();)
                if (!write_loop(jobs[j].path, jobs[j].index, jobs[j].frames, jobs[j].kind))
                    ok = false;
        });
    for (auto &t : workers) t.join();
    return ok ? 0 : 1;
}
