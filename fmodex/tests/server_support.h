// server_support.h - helpers for the library's tests on private sound
// servers: programs started and stopped by their ids, files waited for, the
// stats polled, this process stalled, and the counting marker they play.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fmod.h"
#include "fmodex_ext.h"

namespace fmodex_test {

// Starts `argv` (argv[0] a full path) with `env` alone; its standard output
// to `out` and its standard error to `err` when given, else the test's own.
// -1 when it cannot start.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &out = "", const std::string &err = "") {
    std::vector<char *> a, e;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!out.empty())
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!err.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// spawn(), then waits for it: its wait status, -1 when it did not start.
inline int run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const std::string &out = "", const std::string &err = "") {
    const pid_t p = spawn(argv, env, out, err);
    int status = -1;
    if (p > 0) waitpid(p, &status, 0);
    return status;
}

// Sends `sig` to a started program and waits for it to go.
inline void end(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

// Polls every 10 ms for up to `ms` milliseconds until `path` exists.
inline bool wait_for_file(const std::string &path, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::string text_of(const std::string &path) {
    std::ifstream f(path);
    return {(std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()};
}

inline FMODX_STATS stats_of(FMOD_SYSTEM *sys) {
    FMODX_STATS s{};
    EXPECT_EQ(FMODX_System_GetStats(sys, &s), FMOD_OK);
    return s;
}

// Waits up to `seconds` for `cond` on the stats, polled every `poll_ms`.
template <typename Cond>
bool wait_stats(FMOD_SYSTEM *sys, double seconds, Cond cond, int poll_ms = 10) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond(stats_of(sys))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return false;
}

// Stops this whole process (every thread) for `ms` milliseconds, from a child.
inline void stall_process(int ms) {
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

// The marker the server tests play counts frames in steps of kStep of a
// 16-bit sample, with a period of kPeriod frames and never 0, so that a
// recording of the sink's monitor tells each frame's place: a stretch of
// zeros is silence put in, a step other than one frame is frames lost (or
// repeated).
constexpr int kPeriod = 10000;
constexpr int kStep = 3;

inline int16_t marker_at(long frame) {
    return int16_t((frame % kPeriod + 1) * kStep);
}

}  // namespace fmodex_test
