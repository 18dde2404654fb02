// test_pulse.cpp - the sound-server output against a private server on a null
// sink, PulseAudio and PipeWire (pipewire-pulse with wireplumber) alike:
// every frame it plays reaches the sink's monitor, with no silence put in and
// none lost; it reports the buffer the server granted; it asks for a larger
// buffer when the server runs dry and comes back down after a calm stretch;
// it keeps the mix going when the server goes away and plays again when a
// server comes back.  A server whose programs are not installed is skipped.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <pulse/pulseaudio.h>

#include "buffer_ladder.h"
#include "render.h"
#include "server_support.h"

namespace fmodex_test {
namespace {

constexpr int kRate = 44100;  // both servers run at it, so nothing is resampled on the way
const char *const kSink = "fmodextest";

// --- what the sink played -------------------------------------------------

struct Heard {
    long frames = 0;   // between the first and the last frame of the marker
    int silences = 0;  // stretches of zeros within them
    long longest_silence = 0;
    double first_silence_s = -1;  // from the first frame of the marker
    int jumps = 0;                // places where the count does not go on by one frame
};

// The monitor's recording (16-bit stereo): the marker from its first frame
// to its last, less 0.1 s at either end (the channel's start and the close).
Heard hear(const std::string &raw) {
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> x(s.size() / 4 * 2);
    std::memcpy(x.data(), s.data(), x.size() * 2);
    const long n = long(x.size() / 2);
    long first = 0, last = n - 1;
    while (first < n && x[2 * first] == 0) ++first;
    while (last > first && x[2 * last] == 0) --last;
    first += kRate / 10;
    last -= kRate / 10;
    Heard h;
    if (last <= first) return h;
    h.frames = last - first;
    long zeros = 0;
    int prev = -1;  // the count of the frame before, -1 after silence
    for (long i = first; i <= last; ++i) {
        const int v = x[2 * i];
        if (v == 0) {
            if (zeros++ == 0 && h.silences++ == 0)
                h.first_silence_s = double(i - first) / kRate + 0.1;
            h.longest_silence = std::max(h.longest_silence, zeros);
            prev = -1;
            continue;
        }
        zeros = 0;
        const int count = (v + kStep / 2) / kStep;  // 1..kPeriod, to within a rounding
        if (prev > 0 && count != prev % kPeriod + 1) ++h.jumps;
        prev = count;
    }
    return h;
}

// `parec` on the sink's monitor, as a listener's recorder: its frames
// against the wall clock tell whether the recorder itself lost some.
class Recorder {
public:
    Recorder(const TempDir &dir, const std::string &server) : path_(dir.file("monitor.raw")) {
        pid_ = spawn({"/usr/bin/parec", "--latency-msec=20", "-d", std::string(kSink) + ".monitor",
                      "--raw", "--format=s16le", "--channels=2", "--rate=44100"},
                     {"PULSE_SERVER=" + server, "PATH=/usr/bin:/bin"}, path_);
        wait_until(3, [&] { return size() > 0; });
        started_ = std::chrono::steady_clock::now();
        at_start_ = size();
    }
    ~Recorder() {
        end(pid_);
        stop_log();
    }
    // From now until stop(), notes when each stretch of the recording
    // reaches the file: every frame in it was on the sink by then.
    void log_arrivals() {
        logging_ = true;
        logger_ = std::thread([this] {
            long last = -1;
            while (logging_.load()) {
                const long now = size();
                if (now != last) {
                    arrivals_.push_back({std::chrono::steady_clock::now(), now / 4});
                    last = now;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(250));
            }
        });
    }
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        long frames;  // in the file by then
    };
    // The latest moment frame `frame` of the file can have been on the sink:
    // when the stretch holding it arrived, less the frames after it in that
    // stretch.  False when it never arrived while logged.
    bool heard_by(long frame, std::chrono::steady_clock::time_point *at) const {
        for (const Arrival &a : arrivals_) {
            if (a.frames <= frame) continue;
            *at = a.at - std::chrono::microseconds((a.frames - 1 - frame) * 1000000L / kRate);
            return true;
        }
        return false;
    }
    bool recording() const { return pid_ > 0 && size() > 0; }
    // Stops; true when it kept up with the wall clock (within 50 ms).
    bool stop() {
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // What the server had sent by now reaches the file within its latency.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double frames = double(size() - at_start_) / 4;
        end(pid_);
        pid_ = -1;
        stop_log();
        return frames >= (wall - 0.05) * kRate;
    }
    const std::string &path() const { return path_; }

private:
    void stop_log() {
        logging_ = false;
        if (logger_.joinable()) logger_.join();
    }
    long size() const {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? long(st.st_size) : 0;
    }
    std::string path_;
    pid_t pid_ = -1;
    std::chrono::steady_clock::time_point started_;
    long at_start_ = 0;
    std::atomic<bool> logging_{false};
    std::thread logger_;
    std::vector<Arrival> arrivals_;
};

// --- the ladder's rules, with made-up times and grants ----------------------

// The two ladders the output climbs (output_pulse.h): appending, from 27 ms
// (rung 1) to 40 ms; keeping a long queue to rewrite, five times as long,
// from 90 ms (rung 0) to 200 ms.
struct LadderKind {
    const char *name;
    int lowest, scale;
};
constexpr LadderKind kAppending{"appending", 1, 1};
constexpr LadderKind kRewriting{"rewriting", 0, 5};

struct LadderStep {
    enum Kind { Dry, Calm, Grant } kind;
    double at_s;      // when
    double grant_ms;  // for Grant: what the server gave (-1: refused)
    bool asks;        // a request goes out
    double asked_ms;  // the length asked for afterwards
};

struct LadderCase {
    const char *name;
    LadderKind ladder;
    double connect_grant_ms;
    double start_ms;  // asked on connecting
    std::vector<LadderStep> steps;
};

TEST(BufferLadder, ClimbsWhenDryComesDownWhenCalmAndWeighsEachGrant) {
    using S = LadderStep;
    const std::vector<LadderCase> cases{
        {"one rung a stall, once in a quarter second, up to the top",
         kRewriting,
         80,
         90,
         {{S::Dry, 10.0, 0, true, 135},
          {S::Grant, 10.01, 120, false, 135},
          {S::Dry, 10.1, 0, false, 135},
          {S::Dry, 10.3, 0, true, 200},
          {S::Grant, 10.31, 170, false, 200},
          {S::Dry, 11.0, 0, false, 200}}},
        {"appending: one stall to the top",
         kAppending,
         18.8,
         27,
         {{S::Dry, 10.0, 0, true, 40},
          {S::Grant, 10.01, 25, false, 40},
          {S::Dry, 11.0, 0, false, 40}}},
        {"down a rung per 2 s of calm, to the floor; none while a request is out",
         kRewriting,
         80,
         90,
         {{S::Dry, 0.5, 0, true, 135},
          {S::Grant, 0.51, 120, false, 135},
          {S::Dry, 0.8, 0, true, 200},
          {S::Grant, 0.81, 170, false, 200},
          {S::Calm, 2.7, 0, false, 200},
          {S::Calm, 2.8, 0, true, 135},
          {S::Calm, 5.0, 0, false, 135},
          {S::Grant, 5.01, 120, false, 135},
          {S::Calm, 5.5, 0, true, 90},
          {S::Grant, 5.51, 80, false, 90},
          {S::Calm, 30.0, 0, false, 90}}},
        {"dry soon after a step down: the calm needed doubles",
         kAppending,
         18.8,
         27,
         {{S::Dry, 0.5, 0, true, 40},
          {S::Grant, 0.51, 25, false, 40},
          {S::Calm, 2.5, 0, true, 27},
          {S::Grant, 2.51, 18.8, false, 27},
          {S::Dry, 3.0, 0, true, 40},
          {S::Grant, 3.01, 25, false, 40},
          {S::Calm, 6.9, 0, false, 40},
          {S::Calm, 7.0, 0, true, 27}}},
        {"a step down that the server makes larger goes back and stays",
         kAppending,
         18.8,
         27,
         {{S::Dry, 0.5, 0, true, 40},
          {S::Grant, 0.51, 25, false, 40},
          {S::Calm, 2.5, 0, true, 27},
          {S::Grant, 2.51, 30, true, 40},
          {S::Grant, 2.52, 25, false, 40},
          {S::Calm, 60.0, 0, false, 40}}},
        {"a step up the server does not make larger climbs on",
         kRewriting,
         80,
         90,
         {{S::Dry, 0.5, 0, true, 135},
          {S::Grant, 0.51, 80, true, 200},
          {S::Grant, 0.52, 150, false, 200}}},
        {"a refused request leaves the rung and lets the next one go",
         kAppending,
         18.8,
         27,
         {{S::Dry, 1.0, 0, true, 40},
          {S::Grant, 1.01, -1, false, 40},
          {S::Calm, 3.1, 0, true, 27}}},
    };
    const auto ns = [](double s) { return (long long)(s * 1e9); };
    const auto us = [](double ms) { return (long long)std::lround(ms * 1000); };
    for (const LadderCase &c : cases) {
        SCOPED_TRACE(std::string(c.ladder.name) + ": " + c.name);
        fmodex::BufferLadder l(c.ladder.lowest, c.ladder.scale);
        l.connect(0);
        l.connected(us(c.connect_grant_ms));
        EXPECT_EQ(l.asked_us(), us(c.start_ms)) << "where it starts";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const LadderStep &st = c.steps[i];
            bool asks = false;
            if (st.kind == S::Dry) asks = l.dry(ns(st.at_s));
            if (st.kind == S::Calm) asks = l.calm(ns(st.at_s));
            if (st.kind == S::Grant)
                asks = l.granted(st.grant_ms < 0 ? -1 : us(st.grant_ms), ns(st.at_s));
            EXPECT_EQ(asks, st.asks) << "step " << i;
            EXPECT_EQ(l.asked_us(), us(st.asked_ms)) << "step " << i;
        }
    }
}

// An owner's lowest rung: the stream starts on it, climbs from it, and calm
// brings it back to it and no lower, on a new connection too.
TEST(BufferLadder, TheLowestRungIsWhereItStartsAndStays) {
    const auto ns = [](double s) { return (long long)(s * 1e9); };
    fmodex::BufferLadder l(kAppending.lowest, kAppending.scale);
    for (double t0 : {0.0, 100.0}) {
        SCOPED_TRACE(t0);
        l.connect(ns(t0));
        l.connected(18800);
        EXPECT_EQ(l.asked_us(), 27000);
        EXPECT_FALSE(l.calm(ns(t0 + 10.0)));
        EXPECT_TRUE(l.dry(ns(t0 + 11.0)));
        EXPECT_EQ(l.asked_us(), 40000);
        EXPECT_FALSE(l.granted(25000, ns(t0 + 11.01)));
        EXPECT_TRUE(l.calm(ns(t0 + 13.1)));
        EXPECT_FALSE(l.granted(18800, ns(t0 + 13.11)));
        EXPECT_FALSE(l.calm(ns(t0 + 60.0)));
        EXPECT_EQ(l.asked_us(), 27000);
    }
}

// --- the system under test --------------------------------------------------

std::string server_name(const ::testing::TestParamInfo<Server> &p) {
    return p.param == Server::PulseAudio ? "PulseAudio" : "PipeWire";
}

// A private server, and a system on it playing the marker as a looping stream.
class PulseOutput : public ::testing::TestWithParam<Server> {
protected:
    void SetUp() override {
        if (!installed(GetParam())) GTEST_SKIP() << "the server's programs are not installed";
        ASSERT_TRUE(server.start());
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        // libpulse's output, even where a PipeWire daemon answers natively.
        setenv("FMODEX_OUTPUT", "pulse", 1);
        write_marker(dir.file("loop.wav"), kRate);
    }
    void TearDown() override {
        close();
        unsetenv("PULSE_SERVER");
        unsetenv("FMODEX_OUTPUT");
    }

    // Opens the system and plays the marker, and `others` more streams of
    // silence (read, converted and mixed all the same).
    void play(int others = 0, const char *loop = "loop.wav") {
        ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
        ASSERT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_PULSEAUDIO), FMOD_OK);
        ASSERT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_OK);
        FMOD_SOUND *snd = nullptr;
        ASSERT_EQ(FMOD_System_CreateStream(sys, dir.file(loop).c_str(), 0x2A, nullptr, &snd),
                  FMOD_OK);
        ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, snd, 0, &ch), FMOD_OK);
        for (int i = 0; i < others; ++i) {
            FMOD_SOUND *other = nullptr;
            FMOD_CHANNEL *c = nullptr;
            ASSERT_EQ(
                FMOD_System_CreateStream(sys, dir.file("other.wav").c_str(), 0x2A, nullptr, &other),
                FMOD_OK);
            ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, other, 0, &c), FMOD_OK);
        }
    }
    void close() {
        if (sys) {
            EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
        }
        sys = nullptr;
    }
    // Waits until the server pulls (a null sink may take its own wake-up
    // period, up to a few seconds when idle).
    void wait_playing() {
        ASSERT_TRUE(wait_stats(sys, 5, [](const FMODX_STATS &t) {
            return t.frames_mixed > 10000 && t.latency_us > 0;
        }));
    }
    // The ladder the output climbs: on PulseAudio, which takes rewrites, a
    // long queue (five times the appending ladder, from 90 ms); on
    // pipewire-pulse a short buffer, from 27 ms.
    std::vector<long long> ladder() const {
        const long long scale = GetParam() == Server::PulseAudio ? 5 : 1;
        std::vector<long long> us;
        for (int r : fmodex::BufferLadder::kUs) us.push_back(r * scale);
        return us;
    }
    // The lowest rung the output asks for: the one it starts on.
    long long floor_us() const { return ladder()[GetParam() == Server::PulseAudio ? 0 : 1]; }

    TempDir dir;
    PrivateServer server{dir, GetParam(), kSink, kRate};
    FMOD_SYSTEM *sys = nullptr;
    FMOD_CHANNEL *ch = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Servers, PulseOutput,
                         ::testing::Values(Server::PulseAudio, Server::PipeWire), server_name);

// Records the monitor while `play` plays the marker; again (once) only when
// the recorder itself fell behind the wall clock and frames went missing.
template <typename Play>
Heard record(const TempDir &dir, const std::string &server, Play play) {
    for (int attempt = 0;; ++attempt) {
        Recorder rec(dir, server);
        EXPECT_TRUE(rec.recording());
        play();
        const bool kept_up = rec.stop();
        const Heard h = hear(rec.path());
        if (h.jumps != 0 && h.silences == 0 && !kept_up && attempt == 0) {
            std::printf("the recorder fell behind: recording again\n");
            continue;
        }
        return h;
    }
}

void print(const char *who, const Heard &h) {
    std::printf(
        "%s: %.2f s heard, %d silences (longest %ld frames, the first at %.2f s), %d jumps\n", who,
        double(h.frames) / kRate, h.silences, h.longest_silence, h.first_silence_s, h.jumps);
}

// From the start, with 35 more streams to read and convert (at another rate)
// as a program loads its loops (silent ones, so that the marker stays as it
// is): the monitor gets every frame, in order, with no silence put in.  The
// budget, in 6 s, is set by `pacat --latency-msec=20` playing the same marker
// on the same server right after: at most one stretch of silence (and one
// jump) more than it has, and none longer than its longest or 20 ms.
TEST_P(PulseOutput, EveryFrameReachesTheMonitorFromTheStart) {
    write_sound(dir.file("other.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                [](long, int) { return 0.0f; });
    FMODX_STATS s{};
    const Heard ours = record(dir, server.address(), [&] {
        play(35);
        std::this_thread::sleep_for(std::chrono::seconds(6));
        s = stats_of(sys);
        close();
    });
    print("ours", ours);
    std::printf(
        "ours: underruns %llu (the server's %llu), buffer asked %lld us, granted %lld us, "
        "latency %lld us\n",
        s.underruns, s.server_underflows, s.buffer_us, s.buffer_granted_us, s.latency_us);

    // The reference: the same marker, 6 s of it, raw.
    write_raw_marker(dir.file("marker.raw"), 6L * kRate);
    const Heard ref = record(dir, server.address(), [&] {
        const pid_t p = spawn({"/usr/bin/pacat", "--latency-msec=20", "--raw", "--format=s16le",
                               "--channels=2", "--rate=44100", dir.file("marker.raw")},
                              {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"});
        waitpid(p, nullptr, 0);
    });
    print("pacat --latency-msec=20", ref);

    EXPECT_GT(ours.frames, 5 * kRate);
    EXPECT_GT(ref.frames, 5 * kRate);
    EXPECT_LE(ours.silences, ref.silences + 1)
        << "silence put in, the longest " << ours.longest_silence << " frames";
    EXPECT_LE(ours.longest_silence, std::max(ref.longest_silence, long(kRate / 50)))
        << "a longer silence than the reference's";
    EXPECT_LE(ours.jumps, ref.jumps + 1) << "frames lost or repeated";
}

TEST_P(PulseOutput, PlaysSurvivesALostServerAndReconnects) {
    play();
    FMODX_STATS s = stats_of(sys);
    EXPECT_EQ(s.server_connected, 1);
    EXPECT_GT(s.sample_rate, 0);
    wait_playing();
    s = stats_of(sys);
    EXPECT_LT(s.latency_us, 300000) << "within the longest queue asked for";

    // A volume change reaches the output.
    ASSERT_EQ(FMOD_Channel_SetVolume(ch, 0.5f), FMOD_OK);
    EXPECT_TRUE(wait_stats(
        sys, 2, [](const FMODX_STATS &t) { return t.volume_calls_applied == t.volume_calls; }));
    s = stats_of(sys);
    EXPECT_GE(s.last_volume_applied_ns, s.last_set_volume_ns);

    // The server goes: noticed, and the mix goes on (the channel keeps its place).
    server.stop();
    EXPECT_TRUE(wait_stats(sys, 3, [](const FMODX_STATS &t) { return t.server_connected == 0; }));
    const unsigned long long lost_at = stats_of(sys).frames_mixed;
    EXPECT_TRUE(
        wait_stats(sys, 3, [&](const FMODX_STATS &t) { return t.frames_mixed > lost_at + 4410; }));
    // Calls go on working without a server.
    EXPECT_EQ(FMOD_Channel_SetVolume(ch, 0.98f), FMOD_OK);
    FMOD_DSP *lp = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_LOWPASS, &lp), FMOD_OK);
    EXPECT_EQ(FMOD_Channel_AddDSP(ch, lp, nullptr), FMOD_OK);
    EXPECT_EQ(FMOD_System_Update(sys), FMOD_OK);
    EXPECT_TRUE(wait_stats(
        sys, 2, [](const FMODX_STATS &t) { return t.volume_calls_applied == t.volume_calls; }));

    // A server comes back: playback resumes through it.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(wait_stats(
        sys, 8, [](const FMODX_STATS &t) { return t.server_connected == 1 && t.reconnects == 1; }));
    const unsigned long long back_at = stats_of(sys).frames_mixed;
    EXPECT_TRUE(
        wait_stats(sys, 5, [&](const FMODX_STATS &t) { return t.frames_mixed > back_at + 10000; }));
    EXPECT_EQ(stats_of(sys).channels_playing, 1);
}

// Each time the server runs dry the buffer asked of it climbs a rung (each
// half as large again), at most once in a quarter of a second, up to the top
// (200 ms for the long queue, 40 ms for the short buffer);
// after a calm stretch it comes back down to the lowest rung that pays; the
// grant it reports is the server's, and the stream plays on.
TEST_P(PulseOutput, BufferClimbsWhenTheServerRunsDryAndComesBackDown) {
    play();
    wait_playing();
    const std::vector<long long> ladder = this->ladder();
    auto on_ladder = [&](long long us) {
        return std::find(ladder.begin(), ladder.end(), us) != ladder.end();
    };
    auto next = [&](long long us) {
        auto it = std::upper_bound(ladder.begin(), ladder.end(), us);
        return it == ladder.end() ? ladder.back() : *it;
    };
    FMODX_STATS s = stats_of(sys);
    EXPECT_TRUE(on_ladder(s.buffer_us)) << s.buffer_us;
    // (A busy machine may already have made it climb.)
    const long long floor_grant = s.buffer_us == floor_us() ? s.buffer_granted_us : 0;
    // The grant is the server's own, near what was asked (pipewire-pulse
    // gives about half of it, plus its smallest request).
    EXPECT_GE(s.buffer_granted_us, s.buffer_us / 3);
    EXPECT_LE(s.buffer_granted_us, 2 * s.buffer_us);

    // Until the server has not run dry for 300 ms: then the last growth lies
    // more than a quarter of a second back, and the next underflow grows it.
    // A busy machine may make the server run dry by itself, at any time: each
    // stall checks only that the buffer took at least its next step.
    auto settle = [&] {
        using clock = std::chrono::steady_clock;
        auto since = clock::now();
        unsigned long long dry = stats_of(sys).underruns;
        return wait_stats(
            sys, 10,
            [&](const FMODX_STATS &t) {
                if (t.underruns != dry) {
                    dry = t.underruns;
                    since = clock::now();
                }
                return clock::now() - since >= std::chrono::milliseconds(300);
            },
            20);
    };
    for (int stall = 0; stall < 4; ++stall) {
        ASSERT_TRUE(settle()) << "the server keeps running dry by itself";
        const FMODX_STATS before = stats_of(sys);
        stall_process(int(3 * ladder.back() / 1000));  // far longer than any buffer it asks for
        ASSERT_TRUE(wait_stats(
            sys, 2, [&](const FMODX_STATS &t) { return t.underruns > before.underruns; }))
            << "stall " << stall;
        const long long want = next(before.buffer_us);
        EXPECT_TRUE(wait_stats(sys, 1, [&](const FMODX_STATS &t) { return t.buffer_us >= want; }))
            << "stall " << stall << ": " << stats_of(sys).buffer_us << " us, wanted " << want;
        EXPECT_TRUE(on_ladder(stats_of(sys).buffer_us)) << stats_of(sys).buffer_us;
    }
    // The server answers a new length in its own time: the grant read on the
    // heels of the ask may still be the old one.
    EXPECT_TRUE(
        wait_stats(sys, 2, [&](const FMODX_STATS &t) { return t.buffer_granted_us > floor_grant; }))
        << "the top rung's grant " << stats_of(sys).buffer_granted_us << " us, the floor's "
        << floor_grant;
    s = stats_of(sys);
    EXPECT_EQ(s.buffer_us, ladder.back());
    EXPECT_GT(s.buffer_granted_us, ladder.back() / 3);

    // Calm: one rung down every 2 s of it, down to the floor; a busy machine
    // that makes the server run dry by itself keeps it up, and only then.
    const bool down =
        wait_stats(sys, 20, [&](const FMODX_STATS &t) { return t.buffer_us == floor_us(); });
    if (down) {
        EXPECT_TRUE(wait_stats(
            sys, 2,
            [&](const FMODX_STATS &t) { return t.buffer_granted_us < s.buffer_granted_us; }))
            << "the floor's grant " << stats_of(sys).buffer_granted_us << " us, the top rung's "
            << s.buffer_granted_us;
    }
    const FMODX_STATS low = stats_of(sys);
    if (!down) {
        EXPECT_GT(low.server_underflows, s.server_underflows)
            << "no calm stretch came down: " << low.buffer_us << " us";
    }
    EXPECT_EQ(low.server_connected, 1);
    EXPECT_TRUE(wait_stats(
        sys, 2, [&](const FMODX_STATS &t) { return t.frames_mixed > low.frames_mixed + 10000; }));
}

// The server's clock, seen as a listener of the sink would: a second client
// plays silence with a click on the right channel every kClickEvery frames,
// and stamps each click with the moment libpulse says it is played (the time
// of its write plus the stream's latency then, less the frames written
// after it).  The clicks found in the recording map its frames to the clock.
class ClickReference {
public:
    static constexpr long kClickEvery = 4410;  // 100 ms

    explicit ClickReference(const std::string &server) {
        ml_ = pa_threaded_mainloop_new();
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "clicks");
        pa_context_connect(ctx_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(ml_);
        if (!wait([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; })) return;
        pa_threaded_mainloop_lock(ml_);
        const pa_sample_spec ss{PA_SAMPLE_S16LE, kRate, 2};
        st_ = pa_stream_new(ctx_, "clicks", &ss, nullptr);
        pa_stream_set_write_callback(st_, &ClickReference::on_write, this);
        pa_buffer_attr a{uint32_t(-1), uint32_t(pa_usec_to_bytes(20000, &ss)), uint32_t(-1),
                         uint32_t(-1), uint32_t(-1)};
        pa_stream_connect_playback(
            st_, nullptr, &a,
            pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                              PA_STREAM_INTERPOLATE_TIMING),
            nullptr, nullptr);
        pa_threaded_mainloop_unlock(ml_);
        wait([&] { return pa_stream_get_state(st_) == PA_STREAM_READY; });
    }
    ~ClickReference() {
        pa_threaded_mainloop_stop(ml_);
        if (st_) {
            pa_stream_disconnect(st_);
            pa_stream_unref(st_);
        }
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        pa_threaded_mainloop_free(ml_);
    }
    // The clicks' stamps so far, in the order played.
    std::vector<std::chrono::steady_clock::time_point> stamps() {
        pa_threaded_mainloop_lock(ml_);
        auto s = stamps_;
        pa_threaded_mainloop_unlock(ml_);
        return s;
    }

private:
    template <typename Ready>
    bool wait(Ready ready) {
        for (int i = 0; i < 3000; ++i) {
            pa_threaded_mainloop_lock(ml_);
            const bool r = ready();
            pa_threaded_mainloop_unlock(ml_);
            if (r) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    static void on_write(pa_stream *s, size_t nbytes, void *selfp) {
        auto *self = static_cast<ClickReference *>(selfp);
        const long frames = long(nbytes / 4);
        std::vector<int16_t> buf(size_t(frames) * 2, 0);
        std::vector<long> clicks;  // frame within buf
        for (long i = 0; i < frames; ++i) {
            const long at = (self->written_ + i) % kClickEvery;
            if (at < 44) buf[size_t(2 * i + 1)] = 16000;  // 1 ms
            if (at == 0) clicks.push_back(i);
        }
        pa_stream_write(s, buf.data(), nbytes, nullptr, 0, PA_SEEK_RELATIVE);
        self->written_ += frames;
        const auto now = std::chrono::steady_clock::now();
        pa_usec_t lat = 0;
        int neg = 0;
        if (pa_stream_get_latency(s, &lat, &neg) != 0 || neg) return;
        for (long c : clicks)
            self->stamps_.push_back(now + std::chrono::microseconds(lat) -
                                    std::chrono::microseconds((frames - c) * 1000000L / kRate));
    }

    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    pa_stream *st_ = nullptr;
    long written_ = 0;
    std::vector<std::chrono::steady_clock::time_point> stamps_;
};

// The recording's channel `c` (16-bit stereo).
std::vector<int16_t> channel_of(const std::string &raw, int c) {
    std::ifstream f(raw, std::ios::binary);
    std::vector<char> s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> x(s.size() / 4);
    for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], s.data() + 4 * i + 2 * c, 2);
    return x;
}

// The clock time of the recording's frames, from the clicks: the straight
// line through each click's stamp against its frame's place (least squares:
// the recorder's clock and the server's may run a little apart).
struct Timeline {
    double at0_ms = 0;  // frame 0, from the first stamp
    double ms_per_frame = 1000.0 / kRate;
    std::chrono::steady_clock::time_point base;
    std::chrono::steady_clock::time_point at(long frame) const {
        return base + std::chrono::microseconds(
                          (long long)((at0_ms + ms_per_frame * double(frame)) * 1000));
    }
};

bool recording_timeline(const std::vector<int16_t> &right,
                        const std::vector<std::chrono::steady_clock::time_point> &stamps,
                        Timeline *line) {
    std::vector<long> onsets;
    for (size_t i = 1; i < right.size(); ++i)
        if (right[i] > 8000 && right[i - 1] <= 8000) onsets.push_back(long(i));
    if (onsets.size() < 10) return false;
    // The recorder ran before the first click: the k-th click heard is the
    // k-th stamped (the last few may not have been stamped yet, or heard).
    const size_t n = std::min(onsets.size(), stamps.size());
    line->base = stamps[0];
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    std::vector<double> y(n);
    for (size_t k = 0; k < n; ++k) {
        y[k] = std::chrono::duration<double, std::milli>(stamps[k] - stamps[0]).count();
        const double x = double(onsets[k]);
        sx += x;
        sy += y[k];
        sxx += x * x;
        sxy += x * y[k];
    }
    const double d = double(n) * sxx - sx * sx;
    if (d <= 0) return false;
    line->ms_per_frame = (double(n) * sxy - sx * sy) / d;
    line->at0_ms = (sy - line->ms_per_frame * sx) / double(n);
    double worst = 0;
    for (size_t k = 0; k < n; ++k)
        worst =
            std::max(worst, std::abs(y[k] - line->at0_ms - line->ms_per_frame * double(onsets[k])));
    std::printf("the clicks lie within %.2f ms of their line (%.4f %% off the nominal rate)\n",
                worst, 100.0 * (line->ms_per_frame * kRate / 1000.0 - 1.0));
    return true;
}

// The frames where the recording (16-bit stereo, left channel) leaves the
// level it had held: the first frame more than 1000 away from it, the new
// level being the one it then holds for 256 frames.
std::vector<long> level_changes(const std::vector<int16_t> &x) {
    long n = long(x.size());
    while (n > 0 && x[size_t(n - 1)] == 0) --n;  // after the stream
    std::vector<long> changes;
    long i = 0;
    while (i < n && x[size_t(i)] == 0) ++i;  // before the stream
    int level = i < n ? x[size_t(i)] : 0;
    while (i < n) {
        if (std::abs(x[size_t(i)] - level) <= 1000) {
            ++i;
            continue;
        }
        changes.push_back(i);
        // Until it holds still again.
        long still = 0;
        for (++i; i < n && still < 256; ++i)
            still = x[size_t(i)] == x[size_t(i - 1)] ? still + 1 : 0;
        if (i < n) level = x[size_t(i - 1)];
    }
    return changes;
}

// A volume call is heard soon after it is made.  On PulseAudio, whose queue
// of 70 ms or more is mixed again from the frame being heard, a few ms after
// the call, every time; on pipewire-pulse, which cannot take a rewrite, with
// the next request of its short buffer.  The calls come as the program makes
// them, between FMOD_System_Update calls in a loop that never sleeps; each
// is timed against when the recording held the change.
TEST_P(PulseOutput, AVolumeCallIsHeardSoonAfterItsCall) {
    using clock = std::chrono::steady_clock;
    write_sound(dir.file("level.wav"), kRate, 2, kRate, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                [](long, int c) { return c == 0 ? 0.25f : 0.0f; });
    constexpr int kCalls = 16;
    std::vector<clock::time_point> calls;
    std::vector<clock::time_point> stamps;
    FMODX_STATS s{};
    Recorder rec(dir, server.address());
    ASSERT_TRUE(rec.recording());
    {
        ClickReference clicks(server.address());
        play(0, "level.wav");
        wait_playing();
        std::mt19937 pick(7);
        auto run_for = [&](int ms) {
            const auto end = clock::now() + std::chrono::milliseconds(ms);
            while (clock::now() < end) FMOD_System_Update(sys);
        };
        run_for(1000);
        for (int i = 0; i < kCalls; ++i) {
            calls.push_back(clock::now());
            ASSERT_EQ(FMOD_Channel_SetVolume(ch, i % 2 == 0 ? 0.5f : 1.0f), FMOD_OK);
            run_for(250 + int(pick() % 200));
        }
        s = stats_of(sys);
        close();
        stamps = clicks.stamps();
        rec.stop();
    }
    std::printf("buffer asked %lld us, granted %lld us, latency %lld us, underruns %llu\n",
                s.buffer_us, s.buffer_granted_us, s.latency_us, s.underruns);

    const std::vector<int16_t> left = channel_of(rec.path(), 0);
    Timeline line;
    ASSERT_TRUE(recording_timeline(channel_of(rec.path(), 1), stamps, &line))
        << "the reference clicks were not heard";
    const std::vector<long> changes = level_changes(left);
    ASSERT_EQ(changes.size(), calls.size()) << "one change heard for each call, no other";
    std::vector<double> ms;
    for (size_t i = 0; i < calls.size(); ++i) {
        const clock::time_point heard = line.at(changes[i]);
        ms.push_back(std::chrono::duration<double, std::milli>(heard - calls[i]).count());
        std::printf("call %zu heard %.1f ms after it\n", i, ms.back());
    }
    if (GetParam() == Server::PipeWire) {
        // pipewire-pulse says 0 for every stream's latency, the clicks' too,
        // so their stamps tell nothing there: the fallback is checked by
        // the buffer it asks, and every call heard once.
        EXPECT_LE(s.buffer_us, 40000) << "a short appending buffer";
        return;
    }
    EXPECT_GE(s.buffer_granted_us, 50000) << "a long queue";
    for (size_t i = 0; i < ms.size(); ++i)
        EXPECT_LE(ms[i], 8) << "call " << i << ": heard at the queue's end, not where it was heard";
}

// pipewire-pulse: a quantum forced larger than the buffer while the stream
// plays (as a user's `pw-metadata -n settings 0 clock.force-quantum 2048`
// does) leaves the stream unserved unless the output follows: it goes on
// playing, every frame in order, with no silence longer than one the
// quantum's change itself makes; and the same when the quantum is let go.
TEST_P(PulseOutput, FollowsAForcedQuantum) {
    if (GetParam() != Server::PipeWire) GTEST_SKIP() << "PipeWire's quantum";
    auto force_quanta = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // 35 s at 1024: a buffer that calms below what the quantum needs
        // runs dry after 4, 8, 16 and 32 s of calm.
        for (const auto &[q, seconds] :
             {std::pair{"2048", 3}, std::pair{"1024", 35}, std::pair{"0", 3}}) {
            server.run({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum", q});
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
    };
    FMODX_STATS s{};
    const Heard ours = record(dir, server.address(), [&] {
        play();
        wait_playing();
        force_quanta();
        s = stats_of(sys);
        close();
    });
    print("ours", ours);
    std::printf("buffer asked %lld us, granted %lld us, latency %lld us, underruns %llu\n",
                s.buffer_us, s.buffer_granted_us, s.latency_us, s.underruns);

    // The reference: pacat at 20 ms through the same changes.
    write_raw_marker(dir.file("marker.raw"), 45L * kRate);
    const Heard ref = record(dir, server.address(), [&] {
        const pid_t p = spawn({"/usr/bin/pacat", "--latency-msec=20", "--raw", "--format=s16le",
                               "--channels=2", "--rate=44100", dir.file("marker.raw")},
                              {"PULSE_SERVER=" + server.address(), "PATH=/usr/bin:/bin"});
        force_quanta();
        end(p);
    });
    print("pacat --latency-msec=20", ref);

    EXPECT_GT(ours.frames, 41 * kRate);
    EXPECT_LE(ours.silences, ref.silences)
        << "the longest " << ours.longest_silence << " frames, the first at "
        << ours.first_silence_s << " s";
    EXPECT_LE(ours.longest_silence, std::max(ref.longest_silence, 2048L))
        << "a silence longer than a quantum, the reference's longest " << ref.longest_silence;
}

}  // namespace
}  // namespace fmodex_test
