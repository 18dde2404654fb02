// test_stall.cpp - streams whose file reads stall or fail, on a real-time
// system: a stalled or failing file empties its own ring only, its loop comes
// back in its place when the reads succeed again, and closing does not wait
// for a stalled read.
//
// The stall is real: this binary's own pread() (it takes the place of the C
// library's for the whole test program) holds every read of a chosen file
// until the test lets it go, as an unanswered network or FUSE read would.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "render.h"
#include "stream.h"
#include "system.h"

namespace {

// The files whose reads are held, or fail, by device and inode.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::pair<dev_t, ino_t>> held;
    // Their reads at or past the offset fail with EIO.
    std::map<std::pair<dev_t, ino_t>, off_t> failing;
    int waiting = 0;  // reads held now
    int failed = 0;   // reads failed so far
};
Gate g_gate;
std::atomic<bool> g_holding{false};

ssize_t gated_pread(int fd, void *buf, size_t n, off_t at) {
    struct stat st;
    if (g_holding.load() && fstat(fd, &st) == 0) {
        std::unique_lock<std::mutex> g(g_gate.lock);
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        const auto failing = g_gate.failing.find(key);
        if (failing != g_gate.failing.end() && at + off_t(n) > failing->second) {
            g_gate.failed++;
            errno = EIO;
            return -1;
        }
        if (g_gate.held.count(key)) {
            g_gate.waiting++;
            g_gate.changed.notify_all();
            g_gate.changed.wait(g, [&] { return !g_gate.held.count(key); });
            g_gate.waiting--;
            g_gate.changed.notify_all();
        }
    }
    return syscall(SYS_pread64, fd, buf, n, at);
}

}  // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at) {
    return gated_pread(fd, buf, n, at);
}
extern "C" ssize_t pread64(int fd, void *buf, size_t n, off_t at) {
    return gated_pread(fd, buf, n, at);
}

namespace {

using namespace fmodex_test;
using Clock = std::chrono::steady_clock;

void hold(const std::string &path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::lock_guard<std::mutex> g(g_gate.lock);
    g_gate.held.insert({st.st_dev, st.st_ino});
    g_holding.store(true);
}

// Makes every read of `path` that reaches `from` or past it fail with EIO
// from now on, until release_all.
void fail_reads(const std::string &path, off_t from = 0) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::lock_guard<std::mutex> g(g_gate.lock);
    g_gate.failing[{st.st_dev, st.st_ino}] = from;
    g_gate.failed = 0;
    g_holding.store(true);
}

int reads_failed() {
    std::lock_guard<std::mutex> g(g_gate.lock);
    return g_gate.failed;
}

// Lets every held read go, and waits until they have all returned.
void release_all() {
    std::unique_lock<std::mutex> g(g_gate.lock);
    g_gate.held.clear();
    g_gate.failing.clear();
    g_gate.changed.notify_all();
    g_gate.changed.wait_for(g, std::chrono::seconds(5), [] { return g_gate.waiting == 0; });
    g_holding.store(false);
}

// Waits until `n` reads are held; false after 2 s.
bool reads_held(int n) {
    std::unique_lock<std::mutex> g(g_gate.lock);
    return g_gate.changed.wait_for(g, std::chrono::seconds(2), [n] { return g_gate.waiting >= n; });
}

size_t ready_frames(FMOD_SOUND *s) {
    auto *st = reinterpret_cast<fmodex::Stream *>(s);
    return st->pcm16 ? st->ring16.readable() : st->ring.readable();
}

// Where the mixer is in the stream: frames it has taken from the ring.
long long taken_frames(FMOD_SOUND *s) {
    auto *st = reinterpret_cast<fmodex::Stream *>(s);
    return (long long)(st->pcm16 ? st->ring16.consumed() : st->ring.consumed());
}

// A system on the no-sound output (real time, the reader pool at work),
// playing `n` looping two-second files of its own, named `prefix` and a number.
class Playing {
public:
    static constexpr long long kLoopFrames = 96000;

    Playing(const TempDir &dir, int n, const std::string &prefix = "loop") {
        const OpenedSystem o = open_system(FMOD_OUTPUTTYPE_NOSOUND, 48000, 256, 36, nullptr);
        sys = o.sys;
        EXPECT_EQ(o.result, FMOD_OK) << o.failed;
        for (int i = 0; i < n; ++i) {
            const std::string path = dir.file(prefix + std::to_string(i) + ".wav");
            write_sound(path, 48000, 2, kLoopFrames, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                        [](long f, int) { return float(std::sin(f * 0.05)) * 0.5f; });
            paths.push_back(path);
            FMOD_SOUND *s = nullptr;
            EXPECT_EQ(FMOD_System_CreateStream(sys, path.c_str(), 0x2A, nullptr, &s), FMOD_OK);
            FMOD_CHANNEL *c = nullptr;
            EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &c), FMOD_OK);
            sounds.push_back(s);
        }
    }
    ~Playing() {
        if (sys) FMOD_System_Close(sys);
    }
    // Waits until every ring holds half of itself or more, as in steady
    // play (at first they hold only their prefill); false after 2 s.
    bool steady() const {
        return fmodex_test::wait_until(
            2,
            [&] {
                return std::all_of(sounds.begin(), sounds.end(), [](FMOD_SOUND *s) {
                    return ready_frames(s) >= fmodex::kRingFrames / 2;
                });
            },
            5);
    }
    // How far each loop is behind the last one, in frames within a loop.
    std::vector<long long> lags() const {
        std::vector<long long> out;
        const long long last = taken_frames(sounds.back());
        for (FMOD_SOUND *s : sounds)
            out.push_back(((last - taken_frames(s)) % kLoopFrames + kLoopFrames) % kLoopFrames);
        return out;
    }

    FMOD_SYSTEM *sys = nullptr;
    std::vector<std::string> paths;
    std::vector<FMOD_SOUND *> sounds;
};

// Waits (2 s at most) until each loop is as far from the last as in
// `lags_before`, give or take the mix blocks between two looks (its place is
// read one loop at a time), and fails the test if it never is.
void expect_back_in_step(const Playing &p, const std::vector<long long> &lags_before,
                         const char *what) {
    auto in_step = [&](const std::vector<long long> &lags) {
        for (size_t i = 0; i < lags.size(); ++i) {
            const long long d = std::llabs(lags[i] - lags_before[i]);
            if (std::min(d, Playing::kLoopFrames - d) > 2048) return false;
        }
        return true;
    };
    std::vector<long long> lags_after;
    const bool back = fmodex_test::wait_until(
        2, [&] { return in_step(lags_after = p.lags()); }, 20);
    EXPECT_TRUE(back) << "frames behind the last loop, before " << what << " "
                      << ::testing::PrintToString(lags_before) << ", after "
                      << ::testing::PrintToString(lags_after);
}

struct StallCase {
    const char *name;
    int stalled;  // the first this many of the six files stall
};

void PrintTo(const StallCase &c, std::ostream *os) {
    *os << c.name;
}

class StalledFiles : public ::testing::TestWithParam<StallCase> {};

// While some files do not answer, every other ring stays fed all along (a
// ring lasts under a second: a starved one runs dry within the 1.5 s);
// the stalled rings run dry, fill again once their reads return, and their
// loops come back in step with the others, not late by their silence.
TEST_P(StalledFiles, CostOnlyTheirOwnRings) {
    TempDir dir;
    Playing p(dir, 6);
    ASSERT_TRUE(p.steady());
    const std::vector<long long> lags_before = p.lags();
    const int stalled = GetParam().stalled;
    for (int i = 0; i < stalled; ++i) hold(p.paths[size_t(i)]);
    const bool took_hold = reads_held(stalled);
    std::set<size_t> dry;
    for (auto end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (size_t i = size_t(stalled); i < p.sounds.size(); ++i)
            if (ready_frames(p.sounds[i]) == 0) dry.insert(i);
    }
    std::vector<size_t> stalled_left(static_cast<size_t>(stalled));
    for (size_t i = 0; i < stalled_left.size(); ++i) stalled_left[i] = ready_frames(p.sounds[i]);
    release_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(took_hold) << "the stalled files were never read";
    EXPECT_TRUE(dry.empty()) << "healthy rings ran dry: " << ::testing::PrintToString(dry);
    for (int i = 0; i < stalled; ++i) {
        EXPECT_EQ(stalled_left[size_t(i)], 0u) << "loop" << i << " played on through its stall";
        EXPECT_GT(ready_frames(p.sounds[size_t(i)]), fmodex::kRingFrames / 4)
            << "loop" << i << " did not come back after its reads returned";
    }
    expect_back_in_step(p, lags_before, "the stall");
}

// One stalled file; and more than the pool's usual readers, so that held-up
// readers must be replaced.
INSTANTIATE_TEST_SUITE_P(Stream, StalledFiles,
                         ::testing::Values(StallCase{"one", 1}, StallCase{"three", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// What a file does to its loop for a while, then stops doing.
enum class Fault {
    kIoError,   // every read fails with EIO
    kCutShort,  // cut to nothing, then written back in place (a sync tool)
    kGrown,     // grows: bytes appended after its audio; no fault at all
};

struct FaultCase {
    const char *name;
    Fault fault;
};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class FailingFile : public ::testing::TestWithParam<FaultCase> {};

std::string contents(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A loop whose file fails for longer than its full ring lasts falls silent,
// the others play on, and once its reads succeed again it comes back in its
// place within a second, for good; a file that only grows never falls silent.
TEST_P(FailingFile, ItsLoopComesBackInPlace) {
    TempDir dir;
    Playing p(dir, 3);
    ASSERT_TRUE(p.steady());
    const std::vector<long long> lags_before = p.lags();
    const std::string &path = p.paths[0];
    const std::string whole = contents(path);
    const Fault fault = GetParam().fault;
    if (fault == Fault::kIoError) fail_reads(path);
    if (fault == Fault::kCutShort) {
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
    }
    if (fault == Fault::kGrown) std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x');
    size_t low = SIZE_MAX;
    std::set<size_t> dry;
    // A full ring's frames at 48 kHz, and a third of a second more.
    const auto fault_for = std::chrono::milliseconds(350 + 1000LL * fmodex::kRingFrames / 48000);
    for (auto end = Clock::now() + fault_for; Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        low = std::min(low, ready_frames(p.sounds[0]));
        for (size_t i = 1; i < p.sounds.size(); ++i)
            if (ready_frames(p.sounds[i]) == 0) dry.insert(i);
    }
    const int failed = reads_failed();
    release_all();
    if (fault == Fault::kCutShort) std::ofstream(path, std::ios::in | std::ios::binary) << whole;
    EXPECT_TRUE(dry.empty()) << "healthy rings ran dry: " << ::testing::PrintToString(dry);
    if (fault == Fault::kGrown) {
        EXPECT_GT(low, 0u) << "a file that grew ran dry";
    } else {
        EXPECT_EQ(low, 0u) << "the loop played on through its file's failure";
        if (fault == Fault::kIoError) {
            EXPECT_GE(failed, 3) << "its reads were not tried again";
        }
    }
    // Back within a second, and staying back.
    EXPECT_TRUE(fmodex_test::wait_until(1, [&] {
        return ready_frames(p.sounds[0]) > fmodex::kRingFrames / 4;
    })) << "the loop did not come back within 1 s of its file";
    expect_back_in_step(p, lags_before, "the fault");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(ready_frames(p.sounds[0]), 0u) << "the loop fell silent again";
}

INSTANTIATE_TEST_SUITE_P(Stream, FailingFile,
                         ::testing::Values(FaultCase{"io_error", Fault::kIoError},
                                           FaultCase{"cut_short_and_restored", Fault::kCutShort},
                                           FaultCase{"grown", Fault::kGrown}),
                         [](const auto &info) { return std::string(info.param.name); });

// An open that fails after the mixer gave its file's rate a new rate group
// gives the group back: the groups are few, and the streams opened next at
// other rates each still get one.  The failing file is a short loop (read
// whole at open) of eight float channels, whose samples reach past the read
// buffer the header came in with: those reads fail.
TEST(Stream, AFailedOpenGivesBackTheRateGroupItClaimed) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"));
    auto *sys = reinterpret_cast<fmodex::System *>(fs.sys);
    const std::string bad = dir.file("bad.wav");
    write_sound(bad, 22050, 8, 1024, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [](long, int) { return 0.25f; });
    fail_reads(bad, off_t(fmodex::FileIo::kMinBuffer));
    FMOD_SOUND *s = nullptr;
    EXPECT_NE(FMOD_System_CreateStream(fs.sys, bad.c_str(), 0x2A, nullptr, &s), FMOD_OK);
    release_all();
    EXPECT_GT(reads_failed(), 0) << "the open never read the samples";
    EXPECT_LT(sys->mixer().group_of(22050), 0);
    for (int rate : {11025, 16000, 32000, 44100}) {
        SCOPED_TRACE(rate);
        const std::string path = dir.file("loop" + std::to_string(rate) + ".wav");
        write_sound(path, rate, 2, 4800, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                    [](long, int) { return 0.25f; });
        ASSERT_EQ(FMOD_System_CreateStream(fs.sys, path.c_str(), 0x2A, nullptr, &s), FMOD_OK);
        EXPECT_GE(sys->mixer().group_of(rate), 0) << "no rate group was left for it";
    }
}

// A file whose first read gives no answer fails to open after the deadline,
// as an unreadable file does, and the next open is not held up by it; the
// thread left in the read frees what it opened once the read returns (the
// sanitizer builds see a leak or a stray touch).
TEST(Stream, AnOpenThatGetsNoAnswerFailsInTime) {
    TempDir dir;
    Playing p(dir, 1);
    const std::string stalled = dir.file("stalled.wav");
    write_sound(stalled, 48000, 2, 4800, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                [](long, int) { return 0.25f; });
    hold(stalled);
    FMOD_SOUND *s = nullptr;
    const auto t0 = Clock::now();
    const FMOD_RESULT r = FMOD_System_CreateStream(p.sys, stalled.c_str(), 0x2A, nullptr, &s);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r, FMOD_ERR_FILE_BAD);
    EXPECT_NEAR(took, fmodex::kOpenDeadlineNs * 1e-9, 1.0);
    EXPECT_TRUE(reads_held(1)) << "the open never read the file";

    const auto t1 = Clock::now();
    EXPECT_EQ(FMOD_System_CreateStream(p.sys, p.paths[0].c_str(), 0x2A, nullptr, &s), FMOD_OK);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t1).count(), 1.0)
        << "the next open waited for the stalled one";
    release_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// FMOD_System_Close returns within a bound while a read stalls.  The reader
// comes back from its read after the system's shell has been handed out and
// initialised again: it must free its own stream and touch nothing of the new
// system (the sanitizer builds see a stray touch or a leak).
TEST(Stream, CloseDoesNotWaitForAStalledRead) {
    TempDir dir;
    auto *p = new Playing(dir, 3);
    FMOD_SYSTEM *first = p->sys;
    hold(p->paths[0]);
    ASSERT_TRUE(reads_held(1));
    const auto t0 = Clock::now();
    auto closed = std::async(std::launch::async, [p] { delete p; });
    const bool in_time = closed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    const double close_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!in_time) {  // let the read go, so that the close can end, then fail
        release_all();
        closed.wait();
        FAIL() << "FMOD_System_Close waited for the stalled read";
    }
    std::printf("close with a stalled read: %.0f ms\n", close_ms);
    EXPECT_LT(close_ms, 1000);

    Playing again(dir, 3, "again");
    EXPECT_EQ(again.sys, first) << "the closed shell was not handed out again";
    release_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (FMOD_SOUND *s : again.sounds) EXPECT_GT(ready_frames(s), 0u);
}

}  // namespace
