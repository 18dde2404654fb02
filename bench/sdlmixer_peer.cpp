// sdlmixer_peer.cpp - the SDL_mixer 1.2 peer of the benchmarks: the same 36
// loops played the way an SDL_mixer program plays them (Mix_LoadWAV, one
// channel each, looping forever, Mix_Volume 125 of 128, about 0.98).
//
//   bench_sdlmixer throughput DIR SECONDS CHUNK   mixes SECONDS of audio as fast
//                                                 as the disk driver lets it
//   bench_sdlmixer memory DIR                     loads and plays for 1 s
//   bench_sdlmixer latency DIR TOGGLES            on the sound server: time from
//                                                 Mix_Volume to the end of the
//                                                 mix that applied it
//   bench_sdlmixer play DIR SECONDS               every loop on, on the sound
//                                                 server: its threads' CPU
//   bench_sdlmixer keys DIR RATE CHUNK            a window whose keys toggle the
//                                                 loops as the music box's do
//                                                 (the beat audible from the
//                                                 start), for key to sound as
//                                                 heard; prints "ready" once
//                                                 playing, ends on the window's close
// DIR holds rededadudizudora/*.wav.  Prints key=value lines on stdout.
#include <SDL.h>
#include <SDL_mixer.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using bench::kLoops;
using bench::loop_name;
using bench::now_ns;

// Written by the audio thread in the post-mix hook, read by the main thread.
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_frames{0};  // frames mixed since counting began
std::atomic<int64_t> g_mixes{0};   // post-mix calls since counting began
// CLOCK_MONOTONIC at the end of mix number n (counted from 1) is at [n % 256].
std::atomic<int64_t> g_mix_end_ns[256];
int64_t g_target = 0;  // frames to mix before g_done_ns is set
std::atomic<int64_t> g_done_ns{0};

void postmix(void *, Uint8 *, int len) {
    if (!g_counting.load(std::memory_order_acquire)) return;
    int64_t t = now_ns();
    int64_t f = g_frames.fetch_add(len / 4) + len / 4;  // 16-bit stereo
    int64_t n = g_mixes.load(std::memory_order_relaxed) + 1;
    g_mix_end_ns[n % 256].store(t, std::memory_order_relaxed);
    g_mixes.store(n, std::memory_order_release);
    if (g_target > 0 && f >= g_target && g_done_ns.load() == 0) g_done_ns.store(t);
}

bool open_and_load(const char *dir, int chunk, std::vector<Mix_Chunk *> &chunks, double *load_ms) {
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
        return false;
    }
    if (Mix_OpenAudio(44100, AUDIO_S16SYS, 2, chunk) != 0) {
        std::fprintf(stderr, "Mix_OpenAudio: %s\n", Mix_GetError());
        return false;
    }
    Mix_AllocateChannels(kLoops);
    Mix_SetPostMix(postmix, nullptr);
    int64_t t0 = now_ns();
    for (int i = 0; i < kLoops; ++i) {
        std::string path = std::string(dir) + "/rededadudizudora/" + loop_name(i) + ".wav";
        Mix_Chunk *c = Mix_LoadWAV(path.c_str());
        if (!c) {
            std::fprintf(stderr, "Mix_LoadWAV %s: %s\n", path.c_str(), Mix_GetError());
            return false;
        }
        chunks.push_back(c);
    }
    *load_ms = double(now_ns() - t0) / 1e6;
    return true;
}

// All 36 start in the same mix: the audio lock holds the mixer off meanwhile.
void play_all(const std::vector<Mix_Chunk *> &chunks, int volume) {
    SDL_LockAudio();
    for (int i = 0; i < kLoops; ++i) {
        Mix_PlayChannel(i, chunks[i], -1);
        Mix_Volume(i, volume);
    }
    g_counting.store(true, std::memory_order_release);
    SDL_UnlockAudio();
}

int throughput(const char *dir, double seconds, int chunk) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    std::vector<Mix_Chunk *> chunks;
    double load_ms;
    if (!open_and_load(dir, chunk, chunks, &load_ms)) return 1;
    g_target = int64_t(seconds * 44100);
    int64_t t0 = now_ns();
    play_all(chunks, 125);
    while (g_done_ns.load() == 0) SDL_Delay(1);
    double wall = double(g_done_ns.load() - t0) / 1e9;
    Mix_CloseAudio();
    std::printf("driver=%s\nload_ms=%.3f\nframes=%lld\nwall_s=%.6f\nrealtime=%.3f\n", "disk",
                load_ms, (long long)g_frames.load(), wall,
                double(g_frames.load()) / 44100.0 / wall);
    return 0;
}

int memory(const char *dir) {
    if (!getenv("SDL_AUDIODRIVER")) {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        setenv("SDL_DISKAUDIODELAY", "20", 1);
    }
    std::vector<Mix_Chunk *> chunks;
    double load_ms;
    if (!open_and_load(dir, 1024, chunks, &load_ms)) return 1;
    play_all(chunks, 125);
    SDL_Delay(1000);
    Mix_CloseAudio();
    std::printf("load_ms=%.3f\nframes=%lld\n", load_ms, (long long)g_frames.load());
    return 0;
}

// Latency the server reports for our playback stream, in microseconds
// (buffer plus sink), read from pactl since SDL 1.2 does not expose it.
long server_latency_us() {
    FILE *p = popen("pactl list sink-inputs 2>/dev/null", "r");
    if (!p) return -1;
    char line[512];
    long buffer = -1, sink = -1;
    while (std::fgets(line, sizeof line, p)) {
        const char *s = line + std::strspn(line, " \t");
        if (std::strncmp(s, "Buffer Latency:", 15) == 0) buffer = std::atol(s + 15);
        if (std::strncmp(s, "Sink Latency:", 13) == 0) sink = std::atol(s + 13);
    }
    pclose(p);
    return (buffer < 0 || sink < 0) ? -1 : buffer + sink;
}

int latency(const char *dir, int toggles) {
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "pulse", 1);
    std::vector<Mix_Chunk *> chunks;
    double load_ms;
    if (!open_and_load(dir, 1024, chunks, &load_ms)) return 1;
    char driver[32] = "?";
    SDL_AudioDriverName(driver, sizeof driver);
    play_all(chunks, 0);
    Mix_Volume(0, 125);
    SDL_Delay(500);
    std::vector<double> ms;
    srand(7);
    long lat_us = -1;
    for (int k = 0; k < toggles; ++k) {
        SDL_Delay(15 + rand() % 30);
        int ch = 1 + k % (kLoops - 1);
        // The lock makes the mix that applies the change the next one to end.
        int64_t t0 = now_ns();
        SDL_LockAudio();
        Mix_Volume(ch, (k / (kLoops - 1)) % 2 ? 0 : 125);
        int64_t mixes = g_mixes.load();
        SDL_UnlockAudio();
        while (g_mixes.load(std::memory_order_acquire) == mixes) SDL_Delay(0);
        ms.push_back(double(g_mix_end_ns[(mixes + 1) % 256].load() - t0) / 1e6);
        if (k == toggles / 2) lat_us = server_latency_us();
    }
    Mix_CloseAudio();
    std::sort(ms.begin(), ms.end());
    std::printf(
        "driver=%s\ntoggles=%d\nmix_median_ms=%.3f\nmix_p95_ms=%.3f\nserver_latency_us=%ld\n",
        driver, toggles, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
        lat_us);
    return 0;
}

// CPU nanoseconds of every thread of this process but `skip`, from
// /proc/self/task/*/schedstat.
int64_t other_threads_cpu_ns(long skip) {
    int64_t sum = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || std::atol(e->d_name) == skip) continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            long long ns = 0;
            if (std::fscanf(f, "%lld", &ns) == 1) sum += ns;
            std::fclose(f);
        }
    }
    closedir(d);
    return sum;
}

int play(const char *dir, double seconds) {
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "pulse", 1);
    std::vector<Mix_Chunk *> chunks;
    double load_ms;
    if (!open_and_load(dir, 1024, chunks, &load_ms)) return 1;
    play_all(chunks, 125);
    SDL_Delay(300);
    long self = syscall(SYS_gettid);
    int64_t c0 = other_threads_cpu_ns(self), t0 = now_ns();
    SDL_Delay(Uint32(seconds * 1000));
    int64_t c1 = other_threads_cpu_ns(self), t1 = now_ns();
    Mix_CloseAudio();
    std::printf("cpu_percent=%.4f\nwall_s=%.3f\n", 100.0 * double(c1 - c0) / double(t1 - t0),
                double(t1 - t0) / 1e9);
    return 0;
}

// The music box's keys in load order of the loops they toggle: the seven
// delays, flutes, organs and shamisens (loops 8 to 35); F1 to F7 pick a bass line.
const SDLKey kToggleKeys[] = {SDLK_a, SDLK_z, SDLK_e, SDLK_r, SDLK_t, SDLK_y, SDLK_u,
                              SDLK_q, SDLK_s, SDLK_d, SDLK_f, SDLK_g, SDLK_h, SDLK_j,
                              SDLK_w, SDLK_x, SDLK_c, SDLK_v, SDLK_b, SDLK_n, SDLK_COMMA,
                              SDLK_i, SDLK_o, SDLK_p, SDLK_k, SDLK_l, SDLK_m, SDLK_COLON};

int keys(const char *dir, int rate, int chunk) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0 || !SDL_SetVideoMode(320, 240, 0, SDL_SWSURFACE)) {
        std::fprintf(stderr, "SDL video: %s\n", SDL_GetError());
        return 1;
    }
    SDL_WM_SetCaption("bench sdlmixer peer", nullptr);
    if (!getenv("SDL_AUDIODRIVER")) setenv("SDL_AUDIODRIVER", "pulse", 1);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0 ||
        Mix_OpenAudio(rate, AUDIO_S16SYS, 2, chunk) != 0) {
        std::fprintf(stderr, "Mix_OpenAudio: %s\n", Mix_GetError());
        return 1;
    }
    Mix_AllocateChannels(kLoops);
    std::vector<Mix_Chunk *> chunks;
    for (int i = 0; i < kLoops; ++i) {
        std::string path = std::string(dir) + "/rededadudizudora/" + loop_name(i) + ".wav";
        Mix_Chunk *c = Mix_LoadWAV(path.c_str());
        if (!c) {
            std::fprintf(stderr, "Mix_LoadWAV %s: %s\n", path.c_str(), Mix_GetError());
            return 1;
        }
        chunks.push_back(c);
    }
    play_all(chunks, 0);
    Mix_Volume(0, 125);
    std::printf("ready\n");
    std::fflush(stdout);
    SDL_Event e;
    while (SDL_WaitEvent(&e)) {
        if (e.type == SDL_QUIT) break;
        if (e.type != SDL_KEYDOWN) continue;
        const SDLKey sym = e.key.keysym.sym;
        if (sym >= SDLK_F1 && sym <= SDLK_F7) {
            for (int b = 1; b <= 7; ++b) Mix_Volume(b, b == 1 + (sym - SDLK_F1) ? 125 : 0);
            continue;
        }
        for (int k = 0; k < 28; ++k)
            if (kToggleKeys[k] == sym) Mix_Volume(8 + k, Mix_Volume(8 + k, -1) ? 0 : 125);
    }
    Mix_CloseAudio();
    SDL_Quit();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc == 5)
        return throughput(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    if (mode == "memory" && argc == 3) return memory(argv[2]);
    if (mode == "latency" && argc == 4) return latency(argv[2], std::atoi(argv[3]));
    if (mode == "play" && argc == 4) return play(argv[2], std::atof(argv[3]));
    if (mode == "keys" && argc == 5) return keys(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
                 "usage: bench_sdlmixer throughput DIR SECONDS CHUNK | memory DIR | latency DIR "
                 "TOGGLES | play DIR SECONDS | "
                 "keys DIR RATE CHUNK\n");
    return 2;
}
