// test_pulse.cpp - the sound-server output against a private PulseAudio
// server on a null sink: it plays, reports its latency, asks for a larger
// buffer when the server runs dry, keeps the mix going when the server goes
// away and plays again when a server comes back.
// Skipped where no pulseaudio program is installed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "render.h"

extern char **environ;

namespace fmodex_test {
namespace {

bool have_pulseaudio() {
    return access("/usr/bin/pulseaudio", X_OK) == 0;
}

// A private server with its socket in `dir`, stopped by its process id.
class PrivateServer {
public:
    explicit PrivateServer(const TempDir &dir) : dir_(dir) {}
    ~PrivateServer() { stop(); }

    bool start() {
        std::string runtime = dir_.file("xdg");
        std::filesystem::create_directories(runtime);
        std::string sock =
            "module-native-protocol-unix socket=" + dir_.file("pulse.sock") + " auth-anonymous=1";
        std::string env_runtime = "XDG_RUNTIME_DIR=" + runtime;
        std::string env_home = "HOME=" + dir_.file("");
        const char *argv[] = {"/usr/bin/pulseaudio",
                              "--daemonize=no",
                              "--exit-idle-time=-1",
                              "-n",
                              "--log-target=stderr",
                              "--log-level=0",
                              "--load",
                              sock.c_str(),
                              "--load",
                              "module-null-sink sink_name=fmodextest",
                              "--load",
                              "module-always-sink",
                              nullptr};
        const char *envp[] = {env_runtime.c_str(), env_home.c_str(), "PATH=/usr/bin:/bin", nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char **>(argv),
                        const_cast<char **>(envp)) != 0)
            return false;
        for (int i = 0; i < 500; ++i) {  // up to 5 s for the socket
            if (access(dir_.file("pulse.sock").c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        unlink(dir_.file("pulse.sock").c_str());
    }
    std::string address() const { return "unix:" + dir_.file("pulse.sock"); }

private:
    const TempDir &dir_;
    pid_t pid_ = -1;
};

FMODX_STATS stats_of(FMOD_SYSTEM *sys) {
    FMODX_STATS s{};
    EXPECT_EQ(FMODX_System_GetStats(sys, &s), FMOD_OK);
    return s;
}

// Waits up to `seconds` for `cond` on the stats.
template <typename Cond>
bool wait_stats(FMOD_SYSTEM *sys, double seconds, Cond cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond(stats_of(sys))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A private server, and a system on it playing one looping stream.
class PulseOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_pulseaudio()) GTEST_SKIP() << "no pulseaudio program";
        ASSERT_TRUE(server.start());
        setenv("PULSE_SERVER", server.address().c_str(), 1);
        write_counter(dir.file("loop.wav"), 44100, 30000);
        ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
        ASSERT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_PULSEAUDIO), FMOD_OK);
        ASSERT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_OK);
        FMOD_SOUND *snd = nullptr;
        ASSERT_EQ(FMOD_System_CreateStream(sys, dir.file("loop.wav").c_str(), 0x2A, nullptr, &snd),
                  FMOD_OK);
        ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, snd, 0, &ch), FMOD_OK);
    }
    void TearDown() override {
        if (sys) {
            EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
        }
        unsetenv("PULSE_SERVER");
    }

    TempDir dir;
    PrivateServer server{dir};
    FMOD_SYSTEM *sys = nullptr;
    FMOD_CHANNEL *ch = nullptr;
};

TEST_F(PulseOutput, PlaysSurvivesALostServerAndReconnects) {
    FMODX_STATS s = stats_of(sys);
    EXPECT_EQ(s.server_connected, 1);
    EXPECT_GT(s.sample_rate, 0);
    // The null sink starts pulling within its own wake-up period (up to a few seconds when idle).
    EXPECT_TRUE(wait_stats(
        sys, 5, [](const FMODX_STATS &t) { return t.frames_mixed > 10000 && t.latency_us > 0; }));
    s = stats_of(sys);
    EXPECT_LT(s.latency_us, 100000) << "low latency asked for";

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
        sys, 5, [](const FMODX_STATS &t) { return t.server_connected == 1 && t.reconnects == 1; }));
    const unsigned long long back_at = stats_of(sys).frames_mixed;
    EXPECT_TRUE(
        wait_stats(sys, 5, [&](const FMODX_STATS &t) { return t.frames_mixed > back_at + 10000; }));
    EXPECT_EQ(stats_of(sys).channels_playing, 1);
}

// Stops this whole process (every thread) for `ms` milliseconds, from a child.
void stall_process(int ms) {
    const pid_t self = getpid();
    const pid_t child = fork();
    if (child == 0) {
        kill(self, SIGSTOP);
        timespec ts{0, ms * 1000000L};
        nanosleep(&ts, nullptr);
        kill(self, SIGCONT);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
}

// Each time the server runs dry the buffer asked of it grows by half, at most
// once in a quarter of a second, up to 40 ms; the stream plays on.
TEST_F(PulseOutput, BufferGrowsEachTimeTheServerRunsDry) {
    ASSERT_TRUE(wait_stats(
        sys, 5, [](const FMODX_STATS &t) { return t.frames_mixed > 10000 && t.latency_us > 0; }));
    // The sizes it may ask for.  A busy machine may make the server run dry
    // by itself, at any time: each stall checks only that the buffer took at
    // least its next step, and stayed on the ladder.
    std::vector<long long> ladder{8000};
    while (ladder.back() < 40000) ladder.push_back(std::min(40000LL, ladder.back() * 3 / 2));
    auto on_ladder = [&](long long us) {
        return std::find(ladder.begin(), ladder.end(), us) != ladder.end();
    };
    EXPECT_TRUE(on_ladder(stats_of(sys).buffer_us)) << stats_of(sys).buffer_us;

    // Until the server has not run dry for 300 ms: then the last growth lies
    // more than a quarter of a second back, and the next underflow grows it.
    auto settle = [&] {
        using clock = std::chrono::steady_clock;
        const auto give_up = clock::now() + std::chrono::seconds(10);
        auto since = clock::now();
        unsigned long long dry = stats_of(sys).underruns;
        while (clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const unsigned long long now_dry = stats_of(sys).underruns;
            if (now_dry != dry) {
                dry = now_dry;
                since = clock::now();
            } else if (clock::now() - since >= std::chrono::milliseconds(300)) {
                return true;
            }
        }
        return false;
    };

    for (int stall = 0; stall < 6; ++stall) {
        ASSERT_TRUE(settle()) << "the server keeps running dry by itself";
        const FMODX_STATS before = stats_of(sys);
        stall_process(100);  // far longer than any buffer it asks for
        ASSERT_TRUE(wait_stats(
            sys, 2, [&](const FMODX_STATS &t) { return t.underruns > before.underruns; }))
            << "stall " << stall;
        const long long want = std::min(40000LL, before.buffer_us * 3 / 2);
        EXPECT_TRUE(wait_stats(sys, 1, [&](const FMODX_STATS &t) { return t.buffer_us >= want; }))
            << "stall " << stall << ": " << stats_of(sys).buffer_us << " us, wanted " << want;
        EXPECT_TRUE(on_ladder(stats_of(sys).buffer_us)) << stats_of(sys).buffer_us;
    }
    EXPECT_EQ(stats_of(sys).buffer_us, 40000);

    // And it plays on.
    FMODX_STATS s = stats_of(sys);
    EXPECT_EQ(s.server_connected, 1);
    const unsigned long long at = s.frames_mixed;
    EXPECT_TRUE(
        wait_stats(sys, 2, [&](const FMODX_STATS &t) { return t.frames_mixed > at + 10000; }));
}

}  // namespace
}  // namespace fmodex_test
