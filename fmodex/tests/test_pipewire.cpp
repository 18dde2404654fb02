// test_pipewire.cpp - the desktop's sound-server output on a private PipeWire
// daemon (pipewire, wireplumber, pipewire-pulse on a private session bus,
// cycles of at least 512 frames as every test's PipeWire runs): type 13 plays
// natively where the daemon answers and through libpulse where it is told to
// or only pipewire-pulse answers; a volume change is played within two
// cycles of the call; a forced change of the graph's cycle leaves no lasting
// silence; a lost daemon is noticed, the mix keeps its place, and playback
// resumes natively when a daemon comes back.  Skipped where PipeWire's
// programs are not installed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <tuple>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "clock.h"
#include "render.h"
#include "server_support.h"

namespace fmodex_test {
namespace {

constexpr int kRate = 44100;
constexpr int kRampFrames = 128;  // the library's volume ramp
const char *const kSink = "fmodexpw";

// The graph's shortest cycle here, in frames: the servers' recipe's.
long long min_quantum() {
    return std::stoll(recipe_default("MIN_QUANTUM"));
}

bool installed() {
    return fmodex_test::installed(Server::PipeWire) && access("/usr/bin/pw-play", X_OK) == 0;
}

// The players say nothing in the test's output.
pid_t spawn_quiet(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    return spawn(argv, env, "/dev/null", "/dev/null");
}

// The sink's monitor, recorded by a capture stream of our own on the daemon
// (float stereo at kRate, on PipeWire's data thread), which notes for each
// graph cycle the driver's time at its start: a recorded frame's place in
// its cycle then gives when the sink played it, on CLOCK_MONOTONIC.
class Recorder {
public:
    static constexpr long kMaxFrames = 60L * kRate;

    Recorder() : x_(size_t(kMaxFrames) * 2), notes_(kMaxFrames / 64) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-rec", nullptr);
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
            "test recorder", PW_KEY_TARGET_OBJECT, kSink, PW_KEY_STREAM_CAPTURE_SINK, "true",
            PW_KEY_NODE_LATENCY, "512/44100", nullptr);
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "test recorder", props,
                                       &kEvents, this);
        uint8_t buf[512];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buf, sizeof buf);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = kRate;
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod *params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
        pw_thread_loop_unlock(loop_);
        wait_until(3, [&] { return frames_.load() > 0; });
    }
    ~Recorder() { stop(); }
    bool recording() const { return frames_.load() > 0; }

    // Stops; the recording, 16-bit stereo interleaved (the marker's own values).
    std::vector<int16_t> stop() {
        if (loop_) {
            pw_thread_loop_lock(loop_);
            pw_stream_destroy(stream_);
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
        std::vector<int16_t> out(size_t(frames_.load()) * 2);
        for (size_t i = 0; i < out.size(); ++i) out[i] = int16_t(std::lround(x_[i] * 32768.0f));
        return out;
    }
    // When the sink played recorded frame `f` (CLOCK_MONOTONIC ns): its
    // cycle's start plus its place in the cycle; -1 when not recorded.
    long long played_ns(long f) const {
        const long n = cycles_.load();
        for (long i = n - 1; i >= 0; --i)
            if (notes_[size_t(i)].first <= f)
                return notes_[size_t(i)].second +
                       (long long)(f - notes_[size_t(i)].first) * 1000000000LL / kRate;
        return -1;
    }

    // The recorded frame the sink played at `ns`, -1 when outside the recording.
    long frame_at(long long ns) const {
        const long n = cycles_.load();
        for (long i = n - 1; i >= 0; --i)
            if (notes_[size_t(i)].second <= ns)
                return i == n - 1 && ns - notes_[size_t(i)].second > 100000000LL
                           ? -1
                           : notes_[size_t(i)].first +
                                 long((ns - notes_[size_t(i)].second) * kRate / 1000000000LL);
        return -1;
    }

private:
    static void on_process(void *self_) {
        auto *self = static_cast<Recorder *>(self_);
        pw_buffer *b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        const spa_data &d = b->buffer->datas[0];
        pw_time t{};
        pw_stream_get_time_n(self->stream_, &t, sizeof t);
        const long at = self->frames_.load(std::memory_order_relaxed);
        const long n = std::min(long(d.chunk->size / 8), kMaxFrames - at);
        const long c = self->cycles_.load(std::memory_order_relaxed);
        if (d.data && n > 0 && c < long(self->notes_.size())) {
            std::memcpy(&self->x_[size_t(at) * 2],
                        static_cast<const uint8_t *>(d.data) + d.chunk->offset, size_t(n) * 8);
            self->notes_[size_t(c)] = {at, t.now};
            self->cycles_.store(c + 1, std::memory_order_release);
            self->frames_.store(at + n, std::memory_order_release);
        }
        pw_stream_queue_buffer(self->stream_, b);
    }
    static constexpr pw_stream_events kEvents = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = &Recorder::on_process;
        return e;
    }();

    pw_thread_loop *loop_ = nullptr;
    pw_stream *stream_ = nullptr;
    std::vector<float> x_;
    std::vector<std::pair<long, long long>> notes_;  // (first frame, cycle start ns) per cycle
    std::atomic<long> frames_{0};
    std::atomic<long> cycles_{0};
};

// --- what the sink played ---------------------------------------------------

// The marker's frames heard after recorded frame `from`: stretches of
// silence and places where the count does not go on by one frame.
struct Heard {
    long from = 0;  // the recorded frame it starts at
    long frames = 0;
    int silences = 0;
    long longest_silence = 0;    // frames
    long last_silence_end = -1;  // recorded frame after the last silence, -1 none
    int jumps = 0;
    long first_jump = -1;    // recorded frame of the first jump, -1 none
    long first_jump_by = 0;  // frames it skipped (negative: repeated)
};

Heard hear(const std::vector<int16_t> &x, long from, long to) {
    Heard h;
    h.from = from;
    long zeros = 0;
    int prev = -1;
    to = std::min(to, long(x.size() / 2));
    for (long i = std::max(0L, from); i < to; ++i) {
        const int v = x[size_t(2 * i)];
        ++h.frames;
        if (v == 0) {
            if (zeros++ == 0) ++h.silences;
            h.longest_silence = std::max(h.longest_silence, zeros);
            prev = -1;
            continue;
        }
        if (zeros > 0) h.last_silence_end = i;
        zeros = 0;
        const int count = (v + kStep / 2) / kStep;
        if (prev > 0 && count != prev % kPeriod + 1 && h.jumps++ == 0) {
            h.first_jump = i;
            h.first_jump_by =
                ((count - prev - 1) % kPeriod + kPeriod + kPeriod / 2) % kPeriod - kPeriod / 2;
        }
        prev = count;
    }
    return h;
}

// The first and last recorded frames of the marker (0, 0 for none).
std::pair<long, long> marker_span(const std::vector<int16_t> &x) {
    const long n = long(x.size() / 2);
    long first = 0, last = n - 1;
    while (first < n && x[size_t(2 * first)] == 0) ++first;
    while (last > first && x[size_t(2 * last)] == 0) --last;
    return first < last ? std::make_pair(first, last) : std::make_pair(0L, 0L);
}

// --- the system under test ----------------------------------------------------

// The stats are polled every 5 ms here, well within a cycle (11.6 ms).
constexpr int kPollMs = 5;

// The buffer the native output asks first at 44.1 kHz: 256 frames (the
// graph's 5.3 ms at 48 kHz, to a power of two); the libpulse output's first
// rung is 27 ms.
constexpr long long kNativeAskedUs = 256LL * 1000000 / kRate;
constexpr long long kPulseAskedUs = 27000;

class PipewireOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!installed()) GTEST_SKIP() << "PipeWire's programs are not installed";
        ASSERT_TRUE(server.start());
        // The client's way to the daemon and to its PulseAudio service.
        setenv("PIPEWIRE_RUNTIME_DIR", server.runtime().c_str(), 1);
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        unsetenv("FMODEX_OUTPUT");
        write_marker(dir.file("loop.wav"), kRate);
    }
    void TearDown() override {
        close();
        unsetenv("PIPEWIRE_RUNTIME_DIR");
        unsetenv("PULSE_SERVER");
        unsetenv("FMODEX_OUTPUT");
    }

    FMOD_RESULT open() {
        EXPECT_EQ(FMOD_System_Create(&sys), FMOD_OK);
        EXPECT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_PULSEAUDIO), FMOD_OK);
        return FMOD_System_Init(sys, 36, 0, nullptr);
    }
    // Opens the system and plays the marker as a looping stream; the frames
    // mixed before and after the start, for where the channel started.
    void play() {
        ASSERT_EQ(open(), FMOD_OK);
        FMOD_SOUND *snd = nullptr;
        ASSERT_EQ(FMOD_System_CreateStream(sys, dir.file("loop.wav").c_str(), 0x2A, nullptr, &snd),
                  FMOD_OK);
        started_from = stats_of(sys).frames_mixed;
        ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, snd, 0, &ch), FMOD_OK);
        ASSERT_TRUE(wait_stats(
            sys, 2, [](const FMODX_STATS &t) { return t.channels_playing == 1; }, kPollMs));
        started_by = stats_of(sys).frames_mixed;
    }
    void close() {
        if (sys) {
            EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
        }
        sys = nullptr;
    }
    void wait_playing() {
        ASSERT_TRUE(wait_stats(
            sys, 5, [](const FMODX_STATS &t) { return t.frames_mixed > 10000 && t.latency_us > 0; },
            kPollMs));
    }

    TempDir dir;
    PrivateServer server{dir, Server::PipeWire, kSink, kRate, true};
    FMOD_SYSTEM *sys = nullptr;
    FMOD_CHANNEL *ch = nullptr;
    unsigned long long started_from = 0, started_by = 0;
};

// Which output type 13 takes, told by the buffer each asks first.
TEST_F(PipewireOutput, TypeThirteenTakesTheDaemonNativelyElseLibpulse) {
    const std::string nowhere = dir.file("none");
    std::filesystem::create_directories(nowhere);
    struct Case {
        const char *name;
        const char *force;      // FMODEX_OUTPUT, null for none
        bool daemon_reachable;  // PIPEWIRE_RUNTIME_DIR at the daemon's, else an empty dir
        bool pulse_reachable;   // PULSE_SERVER at pipewire-pulse, else a missing socket
        FMOD_RESULT result;
        long long asked_us;
    };
    const Case cases[] = {
        {"the daemon answers: native", nullptr, true, true, FMOD_OK, kNativeAskedUs},
        {"only pipewire-pulse answers: libpulse", nullptr, false, true, FMOD_OK, kPulseAskedUs},
        {"told libpulse", "pulse", true, true, FMOD_OK, kPulseAskedUs},
        {"told PipeWire, which answers", "pipewire", true, false, FMOD_OK, kNativeAskedUs},
        {"told PipeWire, which does not answer", "pipewire", false, true, FMOD_ERR_OUTPUT_INIT, 0},
        {"neither answers", nullptr, false, false, FMOD_ERR_OUTPUT_INIT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.force)
            setenv("FMODEX_OUTPUT", c.force, 1);
        else
            unsetenv("FMODEX_OUTPUT");
        setenv("PIPEWIRE_RUNTIME_DIR", (c.daemon_reachable ? server.runtime() : nowhere).c_str(),
               1);
        setenv("PULSE_SERVER",
               (c.pulse_reachable ? server.address() : "unix:" + nowhere + "/pulse").c_str(), 1);
        EXPECT_EQ(open(), c.result);
        if (c.result == FMOD_OK) {
            const FMODX_STATS s = stats_of(sys);
            EXPECT_EQ(s.server_connected, 1);
            EXPECT_EQ(s.sample_rate, kRate);
            EXPECT_EQ(s.buffer_us, c.asked_us);
        }
        close();
    }
}

// Half volume and back at moments unrelated to the graph's cycles: the sink's
// monitor gives it out within two cycles of the call (the next cycle mixes
// it, and the monitor gives out a cycle's frames a cycle after they came),
// and 1 ms (the ramp's first frames, the timer's jitter).  A set of calls,
// each timed from the call to the first recorded frame whose level has moved
// from the old one by a percent of full scale (the ramp's third frame).
TEST_F(PipewireOutput, AVolumeChangeIsPlayedWithinTwoCycles) {
    Recorder rec;
    ASSERT_TRUE(rec.recording());
    play();
    wait_playing();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const float volumes[] = {0.5f, 1.0f, 0.5f, 1.0f, 0.5f, 1.0f};
    std::vector<long long> calls;
    for (float v : volumes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(301 + 7 * calls.size()));
        ASSERT_EQ(FMOD_Channel_SetVolume(ch, v), FMOD_OK);
        calls.push_back(stats_of(sys).last_set_volume_ns);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const FMODX_STATS s = stats_of(sys);
    const std::vector<int16_t> x = rec.stop();
    const auto span = marker_span(x);
    ASSERT_GT(span.second - span.first, kRate) << "the marker was not recorded";

    const auto level = [&](long i) { return double(x[size_t(2 * i + 1)]) / kLevel; };
    const long long cycle_ns = 1000000000LL * min_quantum() / kRate;
    long from = span.first;
    for (size_t n = 0; n < calls.size(); ++n) {
        SCOPED_TRACE(n);
        const bool down = volumes[n] < 0.75f;
        long turned = -1;
        for (long i = from; i <= span.second && turned < 0; ++i)
            if (down ? level(i) < 0.99 : level(i) > 0.51) turned = i;
        ASSERT_GE(turned, 0) << "the change was never heard";
        const long long heard = rec.played_ns(turned);
        std::printf("volume %.1f: heard %.2f ms after the call\n", volumes[n],
                    1e-6 * double(heard - calls[n]));
        EXPECT_GE(heard, calls[n] - 1000000) << "heard before the call";
        EXPECT_LE(heard - calls[n], 2 * cycle_ns + 1000000) << "more than two cycles late";
        from = turned + kRampFrames;
    }
    std::printf("cycle %lld us, latency %lld us\n", s.buffer_granted_us, s.latency_us);
}

// What was heard through a forced change of the graph's cycle: to 2048
// frames, 3 s there, then to 1024 and 15 s there.  `around_*` from 0.2 s
// before each change to 0.6 s after it, `at_*` from then on.
struct QuantumRun {
    Heard around_2048, at_2048, around_1024, at_1024;
};

void print(const char *who, const QuantumRun &q) {
    const auto one = [&](const char *what, const Heard &h) {
        std::printf(
            "%s, %s: %.1f s, %d silences (longest %.1f ms, the last ending %.3f s in), "
            "%d jumps (the first %ld frames)\n",
            who, what, double(h.frames) / kRate, h.silences,
            1e3 * double(h.longest_silence) / kRate,
            h.last_silence_end < 0 ? 0.0 : double(h.last_silence_end - h.from) / kRate, h.jumps,
            h.first_jump_by);
    };
    one("around the change to 2048", q.around_2048);
    one("at 2048", q.at_2048);
    one("around the change to 1024", q.around_1024);
    one("at 1024", q.at_1024);
}

// `start` starts the marker playing; `playing` is true while it plays.
template <typename Start, typename Playing>
QuantumRun run_quantum_changes(const PrivateServer &server, Start start, Playing playing) {
    Recorder rec;
    EXPECT_TRUE(rec.recording());
    start();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long to_2048 = fmodex::monotonic_ns();
    EXPECT_TRUE(server.force_quantum(2048));
    EXPECT_TRUE(playing(2048));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long to_1024 = fmodex::monotonic_ns();
    EXPECT_TRUE(server.force_quantum(1024));
    EXPECT_TRUE(playing(1024));
    std::this_thread::sleep_for(std::chrono::seconds(41));
    const std::vector<int16_t> x = rec.stop();
    server.force_quantum(0);
    QuantumRun q;
    const long f2048 = rec.frame_at(to_2048), f1024 = rec.frame_at(to_1024);
    if (f2048 < 0 || f1024 < 0 || long(x.size() / 2) < f1024 + 40 * kRate) {
        ADD_FAILURE() << "the recording is short: " << x.size() / 2 << " frames";
        return q;
    }
    q.around_2048 = hear(x, f2048 - kRate / 5, f2048 + kRate * 6 / 10);
    q.at_2048 = hear(x, f2048 + kRate * 6 / 10, f1024 - kRate / 5);
    q.around_1024 = hear(x, f1024 - kRate / 5, f1024 + kRate * 6 / 10);
    q.at_1024 = hear(x, f1024 + kRate * 6 / 10, f1024 + 40 * kRate);
    return q;
}

// A quantum forced while the marker plays (2048 frames, then 1024): the
// output follows each cycle's length as it comes.  At each change the graph
// itself may stop a moment or drop a cycle's frames for every client: a
// native reference (pw-play, at 256 frames) heard through the same changes
// right after says how much; ours may have no more silences and jumps than
// it there, and must sound again within 0.6 s of the change.  Away from the
// changes, at 2048 and then 40 s at 1024: no silence and no jump at all.
TEST_F(PipewireOutput, AForcedQuantumChangeKeepsTheSoundGoing) {
    const QuantumRun ours = run_quantum_changes(
        server, [&] { play(); },
        [&](int frames) {
            return wait_stats(
                sys, 2,
                [&](const FMODX_STATS &t) {
                    return t.buffer_granted_us == (long long)frames * 1000000 / kRate;
                },
                kPollMs);
        });
    const FMODX_STATS s = stats_of(sys);
    close();
    print("ours", ours);
    std::printf("ours: missed cycles %llu, latency %lld us at the end\n", s.underruns,
                s.latency_us);

    write_marker(dir.file("long.wav"), kRate, 50L * kRate);
    pid_t player = -1;
    const QuantumRun ref = run_quantum_changes(
        server,
        [&] {
            player = spawn_quiet({"/usr/bin/pw-play", "--latency", "256", dir.file("long.wav")},
                                 server.env());
        },
        [&](int) { return player > 0 && waitpid(player, nullptr, WNOHANG) == 0; });
    end(player);
    print("pw-play", ref);

    for (const auto &[what, o, r] :
         {std::tuple{"around the change to 2048", ours.around_2048, ref.around_2048},
          std::tuple{"around the change to 1024", ours.around_1024, ref.around_1024}}) {
        SCOPED_TRACE(what);
        EXPECT_LE(o.silences, r.silences) << "the longest " << o.longest_silence << " frames";
        EXPECT_LE(o.jumps, r.jumps);
        EXPECT_LT(o.last_silence_end, o.from + kRate * 8 / 10) << "silent until the stretch's end";
    }
    for (const auto &[what, o] :
         {std::pair{"at 2048", ours.at_2048}, std::pair{"at 1024", ours.at_1024}}) {
        SCOPED_TRACE(what);
        EXPECT_GT(o.frames, 2 * kRate);
        EXPECT_EQ(o.silences, 0) << "the longest " << o.longest_silence << " frames";
        EXPECT_EQ(o.jumps, 0);
    }
}

// The graph runs cycles without us (the process stalled): each stall is
// counted, and climbs the latency asked a rung (twice as long, at most once
// in a quarter second), which the graph's cycle follows once it is above the
// graph's shortest; a calm stretch (10 s) brings it down a rung again.
TEST_F(PipewireOutput, MissedCyclesAskALongerCycleAndCalmBringsItBack) {
    play();
    wait_playing();
    const auto frames_us = [](long long frames) { return frames * 1000000 / kRate; };
    FMODX_STATS s = stats_of(sys);
    ASSERT_EQ(s.buffer_us, kNativeAskedUs) << "a busy machine made it climb already";
    for (long long want : {512, 1024}) {
        SCOPED_TRACE(want);
        const unsigned long long missed = stats_of(sys).underruns;
        stall_process(100);
        EXPECT_TRUE(wait_stats(
            sys, 1, [&](const FMODX_STATS &t) { return t.underruns > missed; }, kPollMs))
            << "the stall was not counted";
        EXPECT_TRUE(wait_stats(
            sys, 1,
            [&](const FMODX_STATS &t) {
                return t.buffer_us == frames_us(want) &&
                       t.buffer_granted_us == frames_us(std::max(want, min_quantum()));
            },
            kPollMs))
            << "asked " << stats_of(sys).buffer_us << " us, the cycle "
            << stats_of(sys).buffer_granted_us << " us";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const unsigned long long missed = stats_of(sys).underruns;
    EXPECT_TRUE(wait_stats(
        sys, 12,
        [&](const FMODX_STATS &t) {
            return t.buffer_us == frames_us(512) && t.buffer_granted_us == frames_us(512);
        },
        kPollMs))
        << "asked " << stats_of(sys).buffer_us << " us after a calm stretch";
    EXPECT_EQ(stats_of(sys).underruns, missed) << "not calm: the graph missed cycles by itself";
}

// One short miss (the process stopped for a cycle or two) is counted and
// leaves the latency asked where it is, since each change of the graph's
// cycle costs a glitch of its own; a second within seconds climbs a rung.
TEST_F(PipewireOutput, OneShortMissLeavesTheLatencyAnotherSoonClimbs) {
    constexpr int kShortStallMs = 25;  // over two cycles of 512 frames, under three
    play();
    wait_playing();
    ASSERT_EQ(stats_of(sys).buffer_us, kNativeAskedUs) << "a busy machine made it climb already";
    const auto stalled_and_counted = [&] {
        const unsigned long long missed = stats_of(sys).underruns;
        stall_process(kShortStallMs);
        return wait_stats(
            sys, 1, [&](const FMODX_STATS &t) { return t.underruns > missed; }, kPollMs);
    };
    ASSERT_TRUE(stalled_and_counted()) << "the stall was not counted";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stats_of(sys).buffer_us, kNativeAskedUs) << "one short miss climbed";
    ASSERT_TRUE(stalled_and_counted()) << "the second stall was not counted";
    EXPECT_TRUE(wait_stats(
        sys, 1, [](const FMODX_STATS &t) { return t.buffer_us == 512LL * 1000000 / kRate; },
        kPollMs))
        << "asked " << stats_of(sys).buffer_us << " us after a second miss";
}

// The daemon goes (its session manager and PulseAudio service with it):
// noticed, the mix keeps its place and its calls keep working; a daemon back
// in the same place is reconnected to natively and plays the marker again.
TEST_F(PipewireOutput, SurvivesALostDaemonAndReconnects) {
    play();
    wait_playing();
    EXPECT_EQ(stats_of(sys).server_connected, 1);
    server.stop();
    EXPECT_TRUE(wait_stats(
        sys, 3, [](const FMODX_STATS &t) { return t.server_connected == 0; }, kPollMs));
    const unsigned long long lost_at = stats_of(sys).frames_mixed;
    EXPECT_TRUE(wait_stats(
        sys, 3, [&](const FMODX_STATS &t) { return t.frames_mixed > lost_at + 4410; }, kPollMs));
    EXPECT_EQ(FMOD_Channel_SetVolume(ch, 0.98f), FMOD_OK);
    EXPECT_EQ(FMOD_System_Update(sys), FMOD_OK);
    EXPECT_TRUE(wait_stats(
        sys, 2, [](const FMODX_STATS &t) { return t.volume_calls_applied == t.volume_calls; },
        kPollMs));

    ASSERT_TRUE(server.start());
    EXPECT_TRUE(wait_stats(
        sys, 3, [](const FMODX_STATS &t) { return t.server_connected == 1 && t.reconnects == 1; },
        kPollMs));
    const FMODX_STATS back = stats_of(sys);
    EXPECT_LE(back.buffer_us, 2048LL * 1000000 / kRate) << "not the native output";
    Recorder rec;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<int16_t> x = rec.stop();
    const auto span = marker_span(x);
    EXPECT_GT(span.second - span.first, kRate) << "no marker heard after the reconnection";
    EXPECT_EQ(stats_of(sys).channels_playing, 1);
}

}  // namespace
}  // namespace fmodex_test
