// ours.cpp - our audio library's side of the benchmarks, one figure per mode.
// Each mode prints key=value lines on stdout; bench/run_all.py runs the modes
// (each in a child of its own, so its peak memory is its own) and tabulates.
//
//   bench_ours throughput DIR SECONDS plain|full|few [BLOCK [WINDOW [RATE]]]
//                                                  file output to /dev/null, keeping
//                                                  WINDOW frames to mix again (0: none),
//                                                  mixing at RATE Hz (44100: the loops'
//                                                  own; another resamples them);
//                                                  few: 6 of the 36 loops on
//   bench_ours rewrite DIR SECONDS                 the full mix with a 200 ms window, and a
//                                                  key mixed again 150 ms back every 100 ms
//   bench_ours memory DIR SECONDS                  renders SECONDS, for ru_maxrss
//   bench_ours skew DIR K paced|nrt OUT.wav        load time; loop K's start against the beat
//   bench_ours drift DIR SECONDS OUT.wav           impulse pattern at the start and after SECONDS
//   bench_ours rtskew DIR K SECONDS                on the sound server, loop K and the beat
//                                                  audible, for a recording of the sink
//   bench_ours latency DIR TOGGLES                 key to sound on the sound server
//   bench_ours play DIR SECONDS                    every loop on, on the sound server: the
//                                                  library threads' CPU and the underruns
//   bench_ours idle SECONDS                        the same with no loop open
//   bench_ours wake RATE SECONDS                   a thread that only wakes RATE times a second
//
// DIR holds rededadudizudora/*.wav (made by bench_fixtures).  All FMOD calls
// are made from this program's main thread, as the music box makes them.
#include <sndfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fmod.h"
#include "fmodex_ext.h"
#include "open_system.h"
#include "stereo_file.h"

#include "bench_common.h"

namespace {

using bench::cpu_ns_from;
using bench::kLoops;
using bench::loop_name;
using bench::now_ns;
using bench::thread_times;
using bench::ThreadTime;

constexpr int kRate = 44100;
constexpr float kOn = 0.98f;
constexpr FMOD_MODE kMode = FMOD_LOOP_NORMAL | FMOD_2D | FMOD_HARDWARE;

[[noreturn]] void die(const char *what, FMOD_RESULT r) {
    std::fprintf(stderr, "bench_ours: %s failed with %d\n", what, int(r));
    std::exit(1);
}

void check(FMOD_RESULT r, const char *what) {
    if (r != FMOD_OK) die(what, r);
}

// block_frames 0 keeps the library's default block.
FMOD_SYSTEM *open_system(FMOD_OUTPUTTYPE output, const char *file, int block_frames = 0,
                         int window = 0, int rate = kRate) {
    const fmodex_test::OpenedSystem opened =
        fmodex_test::open_system(output, rate, block_frames, kLoops, file, window);
    if (opened.failed) die(opened.failed, opened.result);
    return opened.sys;
}

FMODX_STATS stats(FMOD_SYSTEM *sys) {
    FMODX_STATS s{};
    check(FMODX_System_GetStats(sys, &s), "GetStats");
    return s;
}

struct Loaded {
    FMOD_CHANNEL *channel[kLoops] = {};
    FMOD_SOUND *sound[kLoops] = {};
    double load_ms = 0;  // first CreateStream to the last loop's mute
    // Of which, summed over the 36 loops, in ms:
    double create_ms = 0, play_ms = 0, units_ms = 0;
};

// Opens and starts the 36 loops in the music box's order and manner: each
// loop starts the moment its stream is open, gets three units (created, not
// attached) and is muted; then the beat is turned up.  `between` runs after
// every call, so a caller can let a file-output mixer keep pace with the clock.
template <class Between>
Loaded load_like_the_program(FMOD_SYSTEM *sys, const std::string &dir, Between between) {
    Loaded l;
    int64_t t0 = now_ns();
    for (int i = 0; i < kLoops; ++i) {
        std::string path = dir + "/rededadudizudora/" + loop_name(i) + ".wav";
        int64_t a = now_ns();
        check(FMOD_System_CreateStream(sys, path.c_str(), kMode, nullptr, &l.sound[i]),
              "CreateStream");
        int64_t b = now_ns();
        between();
        int64_t c = now_ns();
        check(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, l.sound[i], 0, &l.channel[i]),
              "PlaySound");
        int64_t d = now_ns();
        between();
        int64_t e = now_ns();
        for (FMOD_DSP_TYPE t :
             {FMOD_DSP_TYPE_HIGHPASS, FMOD_DSP_TYPE_COMPRESSOR, FMOD_DSP_TYPE_LOWPASS}) {
            FMOD_DSP *unit;
            check(FMOD_System_CreateDSPByType(sys, t, &unit), "CreateDSPByType");
        }
        int64_t f = now_ns();
        l.create_ms += double(b - a) / 1e6;
        l.play_ms += double(d - c) / 1e6;
        l.units_ms += double(f - e) / 1e6;
        FMOD_Channel_SetVolume(l.channel[i], 0.0f);
        between();
        if (i == 0) {
            FMOD_Channel_SetVolume(l.channel[0], kOn);
            between();
        }
    }
    l.load_ms = double(now_ns() - t0) / 1e6;
    return l;
}

Loaded load(FMOD_SYSTEM *sys, const std::string &dir) {
    return load_like_the_program(sys, dir, [] {});
}

// The master compressor as the music box sets it, and with `filters` a
// lowpass and a highpass on every channel.
void add_effects(FMOD_SYSTEM *sys, const Loaded &l, bool filters) {
    for (int i = 0; filters && i < kLoops; ++i) {
        for (FMOD_DSP_TYPE t : {FMOD_DSP_TYPE_LOWPASS, FMOD_DSP_TYPE_HIGHPASS}) {
            FMOD_DSP *unit;
            check(FMOD_System_CreateDSPByType(sys, t, &unit), "CreateDSPByType");
            check(FMOD_DSP_SetParameter(unit, 0, t == FMOD_DSP_TYPE_LOWPASS ? 8000.f : 80.f),
                  "SetParameter");
            check(FMOD_Channel_AddDSP(l.channel[i], unit, nullptr), "Channel_AddDSP");
        }
    }
    FMOD_DSP *comp;
    check(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_COMPRESSOR, &comp), "CreateDSPByType");
    check(FMOD_System_AddDSP(sys, comp, nullptr), "System_AddDSP");
    const float settings[] = {0, 50, 500, 0};
    for (int p = 0; p < 4; ++p) check(FMOD_DSP_SetParameter(comp, p, settings[p]), "SetParameter");
}

void all_on(const Loaded &l) {
    for (int i = 0; i < kLoops; ++i) FMOD_Channel_SetVolume(l.channel[i], kOn);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Mixes (file output) until `frames` frames are out; returns the wall time in
// s, and with `each` the time of every block in microseconds.
double render(FMOD_SYSTEM *sys, int64_t frames, std::vector<double> *each = nullptr) {
    int block = stats(sys).block_frames;
    int64_t blocks = (frames + block - 1) / block;
    if (each) each->reserve(size_t(blocks));
    int64_t t0 = now_ns();
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t a = each ? now_ns() : 0;
        FMOD_System_Update(sys);
        if (each) each->push_back(double(now_ns() - a) / 1e3);
    }
    return double(now_ns() - t0) / 1e9;
}

int throughput(const std::string &dir, double seconds, const std::string &kind, int block_frames,
               int window, int rate) {
    FMOD_SYSTEM *sys =
        open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, "/dev/null", block_frames, window, rate);
    Loaded l = load(sys, dir);
    if (kind == "full") add_effects(sys, l, true);
    if (kind == "few") {
        // As the music box mostly plays: the master compressor, a few loops on.
        add_effects(sys, l, false);
        for (int i = 0; i < kLoops; ++i) FMOD_Channel_SetVolume(l.channel[i], i % 6 ? 0.0f : kOn);
    } else {
        all_on(l);
    }
    unsigned long long under0 = stats(sys).underruns;
    std::vector<double> each;
    double wall = render(sys, int64_t(seconds * rate), &each);
    FMODX_STATS s = stats(sys);
    std::printf("block_frames=%d\nframes=%llu\nwall_s=%.6f\nrealtime=%.3f\nunderruns=%llu\n",
                s.block_frames, s.frames_mixed, wall, double(s.frames_mixed) / s.sample_rate / wall,
                s.underruns - under0);
    // How evenly the work falls on the blocks: a block's time is what a
    // sound server's cycle waits for.
    std::printf("block_us_median=%.1f\nblock_us_p99=%.1f\nblock_us_p999=%.1f\nblock_us_max=%.1f\n",
                quantile(each, 0.5), quantile(each, 0.99), quantile(each, 0.999),
                quantile(each, 1.0));
    FMOD_System_Close(sys);
    return 0;
}

// The full mix with a 200 ms window, a key (a loop toggled) every 100 ms
// mixed again from 150 ms back: the time a rewrite takes, and the whole
// render's pace.
int rewrite_cost(const std::string &dir, double seconds) {
    const int window = kRate / 5;
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, "/dev/null", 0, window);
    Loaded l = load(sys, dir);
    add_effects(sys, l, true);
    all_on(l);
    const int block = stats(sys).block_frames;
    const int64_t frames = int64_t(seconds * kRate), every = kRate / 10;
    std::vector<double> us;
    int64_t t0 = now_ns(), mixed = 0;
    for (int k = 0; mixed < frames; ++k) {
        for (int64_t to = mixed + every; mixed < to; mixed += block) FMOD_System_Update(sys);
        FMOD_Channel_SetVolume(l.channel[k % kLoops], k / kLoops % 2 ? kOn : 0.0f);
        unsigned long long start = 0;
        int n = 0;
        const int64_t a = now_ns();
        check(FMODX_System_Rewrite(sys, uint64_t(mixed - kRate * 3 / 20), &start, &n), "Rewrite");
        us.push_back(double(now_ns() - a) / 1e3);
    }
    const double wall = double(now_ns() - t0) / 1e9;
    std::sort(us.begin(), us.end());
    std::printf("rewrites=%zu\nrewrite_us_median=%.1f\nrewrite_us_p95=%.1f\nrealtime=%.3f\n",
                us.size(), us[us.size() / 2], us[us.size() * 95 / 100],
                double(mixed) / kRate / wall);
    FMOD_System_Close(sys);
    return 0;
}

int memory(const std::string &dir, double seconds) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, "/dev/null");
    Loaded l = load(sys, dir);
    add_effects(sys, l, false);
    all_on(l);
    render(sys, int64_t(seconds * kRate));
    FMODX_STATS s = stats(sys);
    std::printf("stream_bytes=%llu\nstreams=%d\n", s.stream_bytes, s.streams);
    FMOD_System_Close(sys);
    return 0;
}

std::vector<float> read_wav(const char *path, int *rate) {
    fmodex_test::StereoFile f = fmodex_test::read_stereo_file(path);
    if (!f.error.empty()) {
        std::fprintf(stderr, "bench_ours: cannot read %s\n", f.error.c_str());
        std::exit(1);
    }
    *rate = f.rate;
    return std::move(f.stereo);
}

// First frame at or after `from` whose sample on side `side` stands out.
long find_impulse(const std::vector<float> &v, long from, long to, int side) {
    for (long n = from; n < to && 2 * n + side < long(v.size()); ++n)
        if (std::fabs(v[2 * n + side]) > 0.004f) return n;
    return -1;
}

// Runs the file-output mixer between API calls for as many blocks as a
// real-time mixer would have mixed by then.  The time spent inside those
// updates (mixing, and the ring refills a streaming thread would do) does not
// count on the clock: in real time other threads do that work.
struct Pacer {
    FMOD_SYSTEM *sys;
    int block;
    int64_t t0 = now_ns();
    int64_t spent_ns = 0;  // inside FMOD_System_Update
    int64_t mixed = 0;     // frames
    void keep_pace() {
        int64_t a = now_ns();
        int64_t due = (a - t0 - spent_ns) * kRate / 1000000000;
        for (; mixed < due; mixed += block) FMOD_System_Update(sys);
        spent_ns += now_ns() - a;
    }
};

// With `paced`, the loops start at the offsets a player hears (see Pacer);
// without, every loop starts in the first block.  load_ms is the API
// thread's own time.
int skew(const std::string &dir, int k, bool paced, const char *out) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, out);
    const int block = stats(sys).block_frames;
    Pacer pacer{sys, block};
    Loaded l = load_like_the_program(sys, dir, [&] {
        if (paced) pacer.keep_pace();
    });
    l.load_ms -= double(pacer.spent_ns) / 1e6;
    int64_t mixed = pacer.mixed;
    if (k > 0) FMOD_Channel_SetVolume(l.channel[k], kOn);
    int64_t before = mixed;
    for (; mixed < before + 3 * kRate; mixed += block) FMOD_System_Update(sys);
    FMOD_System_Close(sys);

    int rate;
    std::vector<float> v = read_wav(out, &rate);
    // The loops last one second; the first second holds the mutes' ramps, so
    // look one loop length after the beat's first impulse.
    long beat = find_impulse(v, 0, long(v.size() / 2), 0);
    long beat2 =
        beat < 0 ? -1 : find_impulse(v, beat + kRate - kRate / 2, beat + kRate + kRate / 2, 0);
    long other = beat2 < 0 ? -1 : find_impulse(v, beat2 - kRate / 2, beat2 + kRate / 2, 1);
    std::printf(
        "load_ms=%.3f\ncreate_ms=%.3f\nplay_ms=%.3f\nunits_ms=%.3f\nblock_frames=%d\n"
        "beat_frame=%ld\nloop=%d\nskew_frames=%ld\n",
        l.load_ms, l.create_ms, l.play_ms, l.units_ms, block, beat, k,
        (other < 0 || k == 0) ? 0 : other - beat2);
    return (beat2 < 0 || (k > 0 && other < 0)) ? 1 : 0;
}

// The music box's way on the sound server: load, loop K audible beside the
// beat, play `seconds`, close.  Someone else records the sink.
int rtskew(const std::string &dir, int k, double seconds) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_PULSEAUDIO, nullptr);
    Loaded l = load(sys, dir);
    if (k > 0) FMOD_Channel_SetVolume(l.channel[k], kOn);
    FMODX_STATS s = stats(sys);
    std::printf("load_ms=%.3f\nblock_frames=%d\nrate=%d\n", l.load_ms, s.block_frames,
                s.sample_rate);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
    FMOD_System_Close(sys);
    return 0;
}

struct Pulse {
    long frame;  // relative to the beat's impulse in the same loop length
    int side;
    float value;
};

std::vector<Pulse> pattern(const std::vector<float> &v, long beat) {
    std::vector<Pulse> p;
    for (long n = beat - kRate / 2; n < beat + kRate / 2; ++n)
        for (int side = 0; side < 2; ++side)
            if (n >= 0 && 2 * n + side < long(v.size()) && std::fabs(v[2 * n + side]) > 0.004f)
                p.push_back({n - beat, side, v[2 * n + side]});
    return p;
}

// Loads paced (so the loops start at offsets of their own), turns every loop
// on, and renders `seconds`; compares the impulse pattern of the second loop
// length with that of the last whole one.  Any dropped or repeated frame in
// any stream moves its impulse.
int drift(const std::string &dir, double seconds, const char *out) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, out);
    const int block = stats(sys).block_frames;
    Pacer pacer{sys, block};
    Loaded l = load_like_the_program(sys, dir, [&] { pacer.keep_pace(); });
    int64_t mixed = pacer.mixed;
    all_on(l);
    int64_t total = int64_t(seconds * kRate);
    double wall = render(sys, total - mixed);
    FMOD_System_Close(sys);

    SF_INFO info{};
    SNDFILE *f = sf_open(out, SFM_READ, &info);
    if (!f) return 1;
    auto window = [&](sf_count_t first, sf_count_t frames) {
        std::vector<float> v(size_t(frames) * 2);
        sf_seek(f, first, SEEK_SET);
        v.resize(size_t(sf_readf_float(f, v.data(), frames)) * 2);
        return v;
    };
    std::vector<float> head = window(0, 3 * kRate);
    long beat = find_impulse(head, 0, 3 * kRate, 0);
    long beat2 = find_impulse(head, beat + kRate / 2, beat + 3 * kRate / 2, 0);
    // The beat's impulse in the last whole loop length, found from the first.
    sf_count_t last = beat2 + (info.frames - beat2 - kRate) / kRate * kRate;
    std::vector<float> tail = window(last - kRate, 3 * kRate);
    long tail_beat = find_impulse(tail, kRate / 2, 3 * kRate / 2, 0);
    sf_close(f);
    std::vector<Pulse> a = pattern(head, beat2), b = pattern(tail, tail_beat);
    // The window starts one loop length before `last`, where the beat falls.
    long worst = (tail_beat < 0) ? -1 : std::labs(tail_beat - kRate);
    bool same = a.size() == b.size() && tail_beat >= 0;
    for (size_t i = 0; same && i < a.size(); ++i)
        if (a[i].frame != b[i].frame || a[i].side != b[i].side ||
            std::fabs(a[i].value - b[i].value) > 1e-4f)
            same = false;
    std::printf(
        "rendered_s=%.1f\nwall_s=%.3f\npulses=%zu\nbeat_shift_frames=%ld\npattern_same=%d\n",
        double(info.frames) / kRate, wall, a.size(), worst, same ? 1 : 0);
    return 0;
}

// Waits until the mixer has handed out the block that applied the last
// volume call; false after 2 s.
bool wait_applied(FMOD_SYSTEM *sys, FMODX_STATS *s) {
    int64_t give_up = now_ns() + 2000000000LL;
    do {
        *s = stats(sys);
        if (s->volume_calls_applied == s->volume_calls) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    } while (now_ns() < give_up);
    return false;
}

int latency(const std::string &dir, int toggles) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_PULSEAUDIO, nullptr);
    Loaded l = load(sys, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::mt19937 rng(7);
    std::vector<double> mix_ms, total_ms, server_ms;
    int lost = 0;
    for (int k = 0; k < toggles; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + rng() % 30));
        int ch = 1 + k % (kLoops - 1);
        FMOD_Channel_SetVolume(l.channel[ch], (k / (kLoops - 1)) % 2 ? 0.0f : kOn);
        FMODX_STATS s;
        if (!wait_applied(sys, &s) || s.latency_us < 0) {
            ++lost;
            continue;
        }
        double mix = double(s.last_volume_applied_ns - s.last_set_volume_ns) / 1e6;
        mix_ms.push_back(mix);
        server_ms.push_back(double(s.latency_us) / 1e3);
        total_ms.push_back(mix + double(s.latency_us) / 1e3);
    }
    FMODX_STATS s = stats(sys);
    std::printf(
        "rate=%d\nblock_frames=%d\ntoggles=%d\nlost=%d\nmix_median_ms=%.3f\nmix_p95_ms=%.3f\n"
        "server_median_ms=%.3f\ntotal_median_ms=%.3f\ntotal_p95_ms=%.3f\nunderruns=%llu\n"
        "buffer_us=%lld\n",
        s.sample_rate, s.block_frames, toggles, lost, quantile(mix_ms, 0.5), quantile(mix_ms, 0.95),
        quantile(server_ms, 0.5), quantile(total_ms, 0.5), quantile(total_ms, 0.95), s.underruns,
        s.buffer_us);
    FMOD_System_Close(sys);
    return 0;
}

// Every loop on for `seconds` on the sound server, the main thread calling
// FMOD_System_Update in a loop that never sleeps, as the music box does.
// Prints the share of one core taken by the library's threads (all but the
// main thread) and the underruns counted meanwhile.  With no `dir`, no loop
// is opened: what is left is what feeding the server costs by itself.
int play(const char *dir, double seconds) {
    FMOD_SYSTEM *sys = open_system(FMOD_OUTPUTTYPE_PULSEAUDIO, nullptr);
    Loaded l;
    if (dir) {
        l = load(sys, dir);
        all_on(l);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long main_tid = syscall(SYS_gettid);
    std::vector<ThreadTime> before = thread_times();
    FMODX_STATS s0 = stats(sys);
    int64_t t0 = now_ns(), end = t0 + int64_t(seconds * 1e9);
    unsigned long long updates = 0;
    while (true) {
        FMOD_System_Update(sys);
        if ((++updates & 1023) == 0 && now_ns() >= end) break;
    }
    double wall = double(now_ns() - t0) / 1e9;
    std::vector<ThreadTime> after = thread_times();
    FMODX_STATS s1 = stats(sys);
    int64_t lib_ns = 0;
    long long mix_wakeups = 0;
    std::string per_thread;
    for (const ThreadTime &a : after) {
        if (a.tid == main_tid) continue;
        int64_t was = 0;
        long long woke = 0;
        for (const ThreadTime &b : before)
            if (b.tid == a.tid) was = b.cpu_ns, woke = b.wakeups;
        lib_ns += a.cpu_ns - was;
        if (a.name == "fmodex-mix") mix_wakeups = a.wakeups - woke;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%s:%.3f%%", per_thread.empty() ? "" : ",", a.name.c_str(),
                      100.0 * double(a.cpu_ns - was) / 1e9 / wall);
        per_thread += buf;
    }
    std::printf(
        "wall_s=%.3f\nlib_cpu_percent=%.4f\nthreads=%s\nunderruns=%llu\nframes=%llu\nrate=%d\n"
        "block_frames=%d\nserver_connected=%d\nupdates_per_s=%.0f\nbuffer_us_start=%lld\n"
        "buffer_us_end=%lld\nmix_wakeups_per_s=%.0f\n",
        wall, 100.0 * double(lib_ns) / 1e9 / wall, per_thread.c_str(), s1.underruns - s0.underruns,
        s1.frames_mixed - s0.frames_mixed, s1.sample_rate, s1.block_frames, s1.server_connected,
        double(updates) / wall, s0.buffer_us, s1.buffer_us, double(mix_wakeups) / wall);
    FMOD_System_Close(sys);
    return 0;
}

// This thread woken `rate` times a second at absolute deadlines, doing
// nothing else, for `seconds`: what waking alone costs on this machine.
int wake(double rate, double seconds) {
    const int64_t period = int64_t(1e9 / rate);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long wakes = 0;
    const int64_t c0 = cpu_ns_from("/proc/thread-self/schedstat");
    const int64_t t0 = now_ns(), end = t0 + int64_t(seconds * 1e9);
    while (now_ns() < end) {
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        ++wakes;
    }
    const double wall = double(now_ns() - t0) / 1e9;
    const double cpu = double(cpu_ns_from("/proc/thread-self/schedstat") - c0);
    std::printf("wakeups_per_s=%.0f\nwake_cpu_percent=%.4f\nus_per_wake=%.2f\n",
                double(wakes) / wall, 100.0 * cpu / 1e9 / wall,
                wakes ? cpu / 1e3 / double(wakes) : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc >= 5 && argc <= 8)
        return throughput(argv[2], std::atof(argv[3]), argv[4], argc >= 6 ? std::atoi(argv[5]) : 0,
                          argc >= 7 ? std::atoi(argv[6]) : 0,
                          argc == 8 ? std::atoi(argv[7]) : kRate);
    if (mode == "rewrite" && argc == 4) return rewrite_cost(argv[2], std::atof(argv[3]));
    if (mode == "memory" && argc == 4) return memory(argv[2], std::atof(argv[3]));
    if (mode == "skew" && argc == 6)
        return skew(argv[2], std::atoi(argv[3]), std::string(argv[4]) == "paced", argv[5]);
    if (mode == "rtskew" && argc == 5)
        return rtskew(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    if (mode == "drift" && argc == 5) return drift(argv[2], std::atof(argv[3]), argv[4]);
    if (mode == "latency" && argc == 4) return latency(argv[2], std::atoi(argv[3]));
    if (mode == "play" && argc == 4) return play(argv[2], std::atof(argv[3]));
    if (mode == "idle" && argc == 3) return play(nullptr, std::atof(argv[2]));
    if (mode == "wake" && argc == 4) return wake(std::atof(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr, "usage: see the top of bench/ours.cpp\n");
    return 2;
}
