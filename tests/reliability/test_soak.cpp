// test_soak.cpp - an hour of the full mix rendered non-real-time with random
// toggles, bass changes and effect moves every block, read back as it is
// written and checked sample by sample.
//
// The 36 loops are one second long.  The left side of each holds a single
// impulse at its own offset (the marker); the right side a quiet tone.  Loops
// 0 to 17 have no effect units, so their markers reach the output untouched:
// every non-zero left sample must sit at the frame where one of those markers
// falls, counted from the beat's first marker, and a marker whose loop is
// steadily on must be there.  Loops 18 to 35 are silent on the left and carry
// the effect moves (filters attached, removed and retuned), which therefore
// leave the left side alone.  The render goes through a named pipe and is
// read after every block, so an hour costs no disk.
//
// MUSICBOX_SOAK_SECONDS sets the audio length (default 3600).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "fmodex_ext.h"
#include "render.h"

namespace {

constexpr int kLoops = 36;
constexpr int kMarkedLoops = 18;                  // loops 0..17: markers, no effect units
constexpr long long kLoopFrames = render::kRate;  // one second
constexpr long long kMarkerSpacing = 1201;        // loop i's marker at frame i * kMarkerSpacing
constexpr float kOn = 0.98f;
// Frames after a volume call before its level holds.
constexpr long long kSettle = 2 * render::kBlock;

float marker_level(int loop) {
    return loop == 0 ? 0.5f : 0.25f;
}

void write_loop(const std::string &path, int loop) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = render::kRate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> lr(kLoopFrames * 2, 0.0f);
    const double hz = 110.0 * (1 + loop % 12);  // whole cycles in one second: a seamless loop
    for (long long n = 0; n < kLoopFrames; ++n)
        lr[2 * n + 1] = 0.02f * std::sin(2 * M_PI * hz * n / kLoopFrames);
    if (loop < kMarkedLoops) lr[2 * (loop * kMarkerSpacing)] = marker_level(loop);
    ASSERT_EQ(sf_writef_float(f, lr.data(), kLoopFrames), kLoopFrames);
    sf_close(f);
}

struct VolumeState {
    float target = 1.0f;
    long long from_frame = 0;  // first frame of the block that took the last call
};

TEST(Soak, AnHourOfTogglesAndEffectMovesStaysFiniteFlatAndOnTheBeat) {
    const char *env = std::getenv("MUSICBOX_SOAK_SECONDS");
    const long long seconds = env ? std::atoll(env) : 3600;
    const long long total_frames = seconds * render::kRate;

    const std::string dir = render::make_temp_dir("musicbox-soak");
    struct Cleanup {
        std::string d;
        ~Cleanup() { render::remove_tree(d); }
    } cleanup{dir};
    for (int i = 0; i < kLoops; ++i)
        ASSERT_NO_FATAL_FAILURE(write_loop(dir + "/loop" + std::to_string(i) + ".wav", i));

    const std::string pipe_path = dir + "/render.pipe";
    ASSERT_EQ(mkfifo(pipe_path.c_str(), 0600), 0);
    const int rfd = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);

    FMOD_SYSTEM *sys = render::open_file_system(pipe_path, kLoops);
    std::array<FMOD_CHANNEL *, kLoops> ch{};
    std::array<VolumeState, kLoops> vol{};
    for (int i = 0; i < kLoops; ++i) {
        FMOD_SOUND *s = nullptr;
        const std::string p = dir + "/loop" + std::to_string(i) + ".wav";
        ASSERT_EQ(FMOD_System_CreateStream(sys, p.c_str(),
                                           FMOD_LOOP_NORMAL | FMOD_2D | FMOD_HARDWARE, nullptr, &s),
                  FMOD_OK);
        ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &ch[i]), FMOD_OK);
        vol[i].target = i == 0 ? kOn : 0.0f;
        ASSERT_EQ(FMOD_Channel_SetVolume(ch[i], vol[i].target), FMOD_OK);
    }
    // Each effect-carrying loop gets a highpass and a lowpass; the master a compressor.
    std::vector<FMOD_DSP *> units;
    std::vector<int> unit_loop;
    for (int i = kMarkedLoops; i < kLoops; ++i)
        for (FMOD_DSP_TYPE t : {FMOD_DSP_TYPE_HIGHPASS, FMOD_DSP_TYPE_LOWPASS}) {
            FMOD_DSP *d = nullptr;
            ASSERT_EQ(FMOD_System_CreateDSPByType(sys, t, &d), FMOD_OK);
            units.push_back(d);
            unit_loop.push_back(i);
        }
    FMOD_DSP *master = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_COMPRESSOR, &master), FMOD_OK);
    ASSERT_EQ(FMOD_System_AddDSP(sys, master, nullptr), FMOD_OK);

    std::mt19937 rng(20261218);
    auto uniform = [&](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    // Reading the render back.
    std::vector<char> carry;
    carry.reserve(1 << 16);
    std::vector<char> chunk(1 << 16);
    long long header_left = 44;
    long long frame = 0;   // output frames checked so far
    long long beat0 = -1;  // output frame of the beat's first marker
    long long bad_phase = 0, missing = 0, stray = 0, nonfinite = 0, checked_on = 0;
    long long first_bad_frame = -1;
    std::array<long long, kMarkedLoops> heard{};
    auto check_frame = [&](float l, float r) {
        if (!std::isfinite(l) || !std::isfinite(r) || std::fabs(l) > 1.0f || std::fabs(r) > 1.0f)
            ++nonfinite;
        if (beat0 < 0 && l != 0.0f) beat0 = frame;
        if (beat0 >= 0) {
            const long long phase = ((frame - beat0) % kLoopFrames + kLoopFrames) % kLoopFrames;
            const bool at_marker =
                phase % kMarkerSpacing == 0 && phase / kMarkerSpacing < kMarkedLoops;
            if (!at_marker) {
                if (l != 0.0f) {
                    ++bad_phase;
                    if (first_bad_frame < 0) first_bad_frame = frame;
                }
            } else {
                const int loop = int(phase / kMarkerSpacing);
                const VolumeState &v = vol[loop];
                if (frame >= v.from_frame + kSettle) {
                    if (v.target > 0 && std::fabs(l) < 1e-5f) ++missing;
                    if (v.target == 0 && l != 0.0f) ++stray;
                    if (v.target > 0) ++checked_on, ++heard[loop];
                }
            }
        }
        ++frame;
    };
    auto drain = [&] {
        for (;;) {
            const ssize_t n = read(rfd, chunk.data(), chunk.size());
            if (n <= 0) break;
            long long skip = std::min<long long>(header_left, n);
            header_left -= skip;
            carry.insert(carry.end(), chunk.data() + skip, chunk.data() + n);
            const size_t whole = carry.size() / 8 * 8;
            for (size_t i = 0; i < whole; i += 8) {
                float lr[2];
                std::memcpy(lr, carry.data() + i, 8);
                check_frame(lr[0], lr[1]);
            }
            carry.erase(carry.begin(), carry.begin() + long(whole));
        }
    };

    const auto wall0 = std::chrono::steady_clock::now();
    long long rss_after_minute = -1, rss_max = 0, actions = 0;
    for (long long block = 0; block * render::kBlock < total_frames; ++block) {
        const long long start = block * render::kBlock;
        // One to three moves before every block (5.8 ms of audio).
        for (int k = pick(1, 3); k > 0; --k, ++actions) {
            const int what = pick(0, 99);
            if (what < 45) {  // an instrument toggle
                const int i = pick(8, kLoops - 1);
                vol[i] = {vol[i].target > 0 ? 0.0f : kOn, start};
                FMOD_Channel_SetVolume(ch[i], vol[i].target);
            } else if (what < 50) {  // a bass change: loops 1..7, one of them on
                const int on = pick(1, 7);
                for (int b = 1; b <= 7; ++b) {
                    const float t = b == on ? kOn : 0.0f;
                    if (t != vol[b].target) vol[b] = {t, start};
                    FMOD_Channel_SetVolume(ch[b], t);
                }
            } else if (what < 75) {  // a filter in or out
                const size_t u = size_t(pick(0, int(units.size()) - 1));
                FMOD_BOOL active = 0;
                ASSERT_EQ(FMOD_DSP_GetActive(units[u], &active), FMOD_OK);
                if (active) {
                    ASSERT_EQ(FMOD_DSP_Remove(units[u]), FMOD_OK);
                } else {
                    ASSERT_EQ(FMOD_Channel_AddDSP(ch[unit_loop[u]], units[u], nullptr), FMOD_OK);
                }
            } else if (what < 95) {  // a filter retuned
                const size_t u = size_t(pick(0, int(units.size()) - 1));
                ASSERT_EQ(FMOD_DSP_SetParameter(units[u], 0, uniform(20.0f, 20000.0f)), FMOD_OK);
                ASSERT_EQ(FMOD_DSP_SetParameter(units[u], 1, uniform(1.0f, 10.0f)), FMOD_OK);
            } else {  // the master compressor moved
                const int p = pick(0, 3);
                const float lo[] = {-30.0f, 10.0f, 20.0f, 0.0f},
                            hi[] = {0.0f, 200.0f, 1000.0f, 12.0f};
                ASSERT_EQ(FMOD_DSP_SetParameter(master, p, uniform(lo[p], hi[p])), FMOD_OK);
            }
        }
        FMOD_System_Update(sys);
        drain();
        if (start % (60LL * render::kRate) < render::kBlock && block > 0) {
            const long long rss = render::resident_bytes();
            if (rss_after_minute < 0) rss_after_minute = rss;
            rss_max = std::max(rss_max, rss);
        }
        if (nonfinite + bad_phase + missing + stray > 0) break;  // one fault is enough to report
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    FMOD_System_Close(sys);
    drain();
    close(rfd);

    const double audio = double(frame) / render::kRate;
    std::printf("soak: %.0f s of audio in %.1f s (%.0fx real time), %lld moves\n", audio, wall,
                audio / wall, actions);
    std::printf(
        "soak: resident %.1f MiB after the first minute, at most %.1f MiB later "
        "(growth %lld KiB)\n",
        rss_after_minute / 1048576.0, rss_max / 1048576.0, (rss_max - rss_after_minute) / 1024);
    std::printf(
        "soak: beat's first marker at frame %lld; %lld markers heard on the beat grid; "
        "%lld off the grid, %lld missing, %lld from silenced loops, "
        "%lld non-finite or clipped frames\n",
        beat0, checked_on, bad_phase, missing, stray, nonfinite);

    EXPECT_GE(frame, total_frames - render::kBlock) << "frames read back";
    EXPECT_EQ(nonfinite, 0);
    EXPECT_EQ(bad_phase, 0) << "first at output frame " << first_bad_frame
                            << ": a loop slipped off the beat";
    EXPECT_EQ(missing, 0) << "a loop that was on went quiet";
    EXPECT_EQ(stray, 0) << "a silenced loop was heard";
    EXPECT_GE(beat0, 0) << "the beat was never heard";
    for (int i = 0; i < kMarkedLoops; ++i)
        EXPECT_GT(heard[i], 0) << "loop " << i << " never checked";
    if (seconds >= 120) {
        EXPECT_LT(rss_max - rss_after_minute, 2LL << 20)
            << "resident memory grew after the first minute";
    }
}

}  // namespace
