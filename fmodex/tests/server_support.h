// server_support.h - helpers for the library's tests on private sound
// servers: programs started and stopped by their ids, the private servers
// themselves (from the recipe in tests/servers/ that the end-to-end tests and
// the benchmarks start theirs from), files waited for, the stats polled, this
// process stalled, and the counting marker they play.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fmod.h"
#include "fmodex_ext.h"
#include "render.h"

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
    return wait_until(ms / 1000.0, [&] { return access(path.c_str(), F_OK) == 0; });
}

inline std::string text_of(const std::string &path) {
    std::ifstream f(path);
    return {(std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()};
}

// --- the servers' recipe ---------------------------------------------------

// Values for the recipe's placeholders: each name's values, none for a line
// that is left out, several for a line written once for each.
using RecipeValues = std::map<std::string, std::vector<std::string>>;

inline std::string recipe_path(const std::string &rel) {
    return std::string(MUSICBOX_SERVER_RECIPE) + "/" + rel;
}

// The template at `path` with `values` put in, line by line (tests/servers/
// recipe.md: comments left out, a line once for each value of its
// placeholder, none when it has no value).  Throws on a name without a value.
inline std::vector<std::string> fill(const std::string &path, const RecipeValues &values) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("no recipe file " + path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        const auto text = line.find_first_not_of(" \t");
        if (text != std::string::npos && line[text] == '#') continue;
        // The placeholders' names, and the one with several values.
        std::vector<std::string> names;
        for (size_t at = line.find('@'); at != std::string::npos;) {
            const size_t close = line.find('@', at + 1);
            if (close == std::string::npos) break;
            names.push_back(line.substr(at + 1, close - at - 1));
            at = line.find('@', close + 1);
        }
        size_t copies = 1;
        bool none = false;  // a placeholder without a value: the line is left out
        for (const auto &n : names) {
            const auto v = values.find(n);
            if (v == values.end()) {
                std::string why = path;
                why += ": no value for @" + n + "@";
                throw std::runtime_error(why);
            }
            if (v->second.empty()) none = true;
            if (v->second.size() > 1) copies = v->second.size();
        }
        if (none) continue;
        for (size_t i = 0; i < copies; ++i) {
            std::string filled = line;
            for (const auto &n : names) {
                const auto &v = values.at(n);
                const std::string mark = "@" + n + "@";
                filled.replace(filled.find(mark), mark.size(), v[v.size() == 1 ? 0 : i]);
            }
            out.push_back(filled);
        }
    }
    return out;
}

// The recipe's defaults file: NAME=VALUE a line.
inline std::string recipe_default(const std::string &name) {
    for (const auto &line : fill(recipe_path("defaults"), {}))
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    throw std::runtime_error("the recipe has no default " + name);
}

// Copies the recipe's `tree` ("pulseaudio" or "pipewire") into `config`, the
// servers' XDG_CONFIG_HOME, with `values` put in.
inline void write_recipe(const std::string &tree, const std::string &config,
                         const RecipeValues &values) {
    namespace fs = std::filesystem;
    const fs::path top = recipe_path(tree);
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        const fs::path there = fs::path(config) / fs::relative(entry.path(), top);
        if (entry.is_directory()) {
            fs::create_directories(there);
            continue;
        }
        fs::create_directories(there.parent_path());
        std::ofstream f(there);
        for (const auto &line : fill(entry.path(), values)) f << line << '\n';
    }
}

enum class Server { PulseAudio, PipeWire };

// Whether `kind`'s programs (and the tools its tests run) are installed.
inline bool installed(Server kind) {
    std::vector<const char *> programs = {"/usr/bin/pactl"};
    if (kind == Server::PulseAudio)
        programs.push_back("/usr/bin/pulseaudio");
    else
        for (const char *p :
             {"/usr/bin/pipewire", "/usr/bin/pipewire-pulse", "/usr/bin/wireplumber",
              "/usr/bin/dbus-daemon", "/usr/bin/pw-metadata"})
            programs.push_back(p);
    for (const char *p : programs)
        if (access(p, X_OK) != 0) return false;
    return true;
}

// A private server in `dir`: PulseAudio, or PipeWire (dbus for wireplumber's
// session bus, the daemon, wireplumber, pipewire-pulse), at `rate` with the
// null sink `sink` of its own, the default, and the PulseAudio protocol on a
// socket in `dir`; stopped by its processes' ids.  Its programs write to the
// test's output unless `quiet`.
class PrivateServer {
public:
    PrivateServer(const TempDir &dir, Server kind, std::string sink, int rate, bool quiet = false)
        : dir_(dir), kind_(kind), sink_(std::move(sink)), rate_(rate), quiet_(quiet) {}
    ~PrivateServer() { stop(); }
    PrivateServer(const PrivateServer &) = delete;
    PrivateServer &operator=(const PrivateServer &) = delete;

    // True once the server answers with its sink as the default.
    bool start() {
        std::filesystem::create_directories(runtime());
        const RecipeValues values = {{"RATE", {std::to_string(rate_)}},
                                     {"SINK", {sink_}},
                                     {"SOCKET", {socket()}},
                                     {"BUS", {bus()}},
                                     {"MIN_QUANTUM", {recipe_default("MIN_QUANTUM")}}};
        if (kind_ == Server::PulseAudio) {
            write_recipe("pulseaudio", config(), values);
            std::vector<std::string> argv = {"/usr/bin/pulseaudio"};
            for (auto &a : fill(recipe_path("pulseaudio.args"), values)) argv.push_back(a);
            argv.insert(argv.end(), {"--log-target=stderr", "--log-level=0"});
            if (!start_one(argv, socket())) return false;
        } else {
            write_recipe("pipewire", config(), values);
            std::vector<std::string> argv = {"/usr/bin/dbus-daemon"};
            for (auto &a : fill(recipe_path("dbus.args"), values)) argv.push_back(a);
            if (!start_one(argv, bus()) ||
                !start_one({"/usr/bin/pipewire"}, runtime() + "/pipewire-0") ||
                !start_one({"/usr/bin/wireplumber"}, "") ||
                !start_one({"/usr/bin/pipewire-pulse"}, socket()))
                return false;
        }
        // The socket comes before the service answers and, on PipeWire,
        // before the session manager has made the sink the default, where a
        // stream is linked.
        const std::string info = dir_.file("info.txt");
        for (int i = 0; i < 200; ++i) {
            run({"/usr/bin/pactl", "-s", address(), "info"}, info);
            if (text_of(info).find("Default Sink: " + sink_ + "\n") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() {
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) end(*it);
        pids_.clear();
        unlink(socket().c_str());
    }

    std::string runtime() const { return dir_.file("xdg"); }
    std::string address() const { return "unix:" + socket(); }
    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + runtime(), "HOME=" + dir_.file(""), "PATH=/usr/bin:/bin",
                "XDG_CONFIG_HOME=" + config(), "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus()};
    }
    // Runs `argv` against the server and waits: its wait status.  Its
    // standard output to `out` when given.
    int run(const std::vector<std::string> &argv, const std::string &out = "") const {
        return fmodex_test::run(argv, env(), quiet_ && out.empty() ? "/dev/null" : out,
                                quiet_ ? "/dev/null" : "");
    }
    // PipeWire: forces the graph's cycle to `frames` (0: back to its own choice).
    bool force_quantum(int frames) const {
        return run({"/usr/bin/pw-metadata", "-n", "settings", "0", "clock.force-quantum",
                    std::to_string(frames)}) == 0;
    }

private:
    std::string socket() const { return dir_.file("pulse.sock"); }
    std::string bus() const { return dir_.file("bus"); }
    std::string config() const { return dir_.file("config"); }
    // Starts `argv`; true once `ready` (a path) exists, at once when none.
    bool start_one(const std::vector<std::string> &argv, const std::string &ready) {
        pids_.push_back(quiet_ ? spawn(argv, env(), "/dev/null", "/dev/null") : spawn(argv, env()));
        return pids_.back() > 0 && (ready.empty() || wait_for_file(ready, 5000));
    }

    const TempDir &dir_;
    Server kind_;
    std::string sink_;
    int rate_;
    bool quiet_;
    std::vector<pid_t> pids_;
};

inline FMODX_STATS stats_of(FMOD_SYSTEM *sys) {
    FMODX_STATS s{};
    EXPECT_EQ(FMODX_System_GetStats(sys, &s), FMOD_OK);
    return s;
}

// Waits up to `seconds` for `cond` on the stats, polled every `poll_ms`.
template <typename Cond>
bool wait_stats(FMOD_SYSTEM *sys, double seconds, Cond cond, int poll_ms = 10) {
    return wait_until(
        seconds, [&] { return cond(stats_of(sys)); }, poll_ms);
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

// The marker the server tests play counts frames on its left channel in
// steps of kStep of a 16-bit sample, with a period of kPeriod frames and
// never 0, so that a recording of the sink's monitor tells each frame's
// place: a stretch of zeros is silence put in, a step other than one frame
// is frames lost (or repeated).  Its right channel holds kLevel, so that
// each frame tells its gain.
constexpr int kPeriod = 10000;
constexpr int kStep = 3;
constexpr int kLevel = 16384;

inline int16_t marker_at(long frame) {
    return int16_t((frame % kPeriod + 1) * kStep);
}

inline int16_t marker_sample(long frame, int channel) {
    return channel == 0 ? marker_at(frame) : int16_t(kLevel);
}

// `frames` of the marker (three periods unless told) as a 16-bit WAV at `rate`.
inline void write_marker(const std::string &path, int rate, long frames = 3L * kPeriod) {
    write_sound(path, rate, 2, frames, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                [](long i, int c) { return float(marker_sample(i, c)) / 32768.0f; });
}

// The same marker, `frames` of it, raw 16-bit stereo, for pacat.
inline void write_raw_marker(const std::string &path, long frames) {
    std::ofstream raw(path, std::ios::binary);
    for (long i = 0; i < frames; ++i) {
        const int16_t v[2] = {marker_sample(i, 0), marker_sample(i, 1)};
        raw.write(reinterpret_cast<const char *>(v), sizeof v);
    }
}

}  // namespace fmodex_test
