// pulse_connection.cpp - the sound-server output's connection: libpulse's
// threaded main loop and its context, made by the API thread at init, and
// kept by the supervisor (supervisor.h), which notices a lost server, keeps
// the mix going while there is none and reconnects.
//
// Who owns what:
//   the API thread       open(), start(), close(); the main loop, the context
//                        and the stream until the supervisor starts, and
//                        after it has ended.
//   the supervisor       the main loop, the context and the stream between:
//                        it alone tears them down and makes them again
//                        (tend, tear_down, reconnect); `last_tend_ns_`.
//   the main loop thread the context's callbacks, which call lose().
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"

#include "output_pulse.h"

namespace fmodex {

namespace {

constexpr int kReconnectMs = 1000;  // bound on each later attempt
// Between two wakes of the supervisor while connected (every 250 ms at most)
// more than this: the process was stopped.
constexpr long long kStoppedNs = 400000000LL;

// Set once a connection with shared memory has failed and one without it
// worked: the process's address space is too small to map the server's
// pool (`ulimit -v` with a GL driver beside us), and every later context,
// the reconnections' too, goes without.
std::atomic<bool> g_without_shm{false};

bool readable(const std::string &path) {
    return !path.empty() && access(path.c_str(), R_OK) == 0;
}

// The client configuration libpulse would read: PULSE_CLIENTCONFIG, else the
// user's, else the system's.
std::string client_config() {
    if (const char *env = std::getenv("PULSE_CLIENTCONFIG")) return env;
    std::string user;
    if (const char *dir = std::getenv("PULSE_CONFIG_PATH"))
        user = std::string(dir) + "/client.conf";
    else if (const char *xdg = std::getenv("XDG_CONFIG_HOME"))
        user = std::string(xdg) + "/pulse/client.conf";
    else if (const char *home = std::getenv("HOME"))
        user = std::string(home) + "/.config/pulse/client.conf";
    return readable(user) ? user : "/etc/pulse/client.conf";
}

// libpulse takes shared memory from its configuration only.  For one
// context: a configuration file of our own, which includes the one
// libpulse would read (and its .d directory) and turns shared memory off,
// with a small pool of private memory,
// named in PULSE_CLIENTCONFIG while the context is made (libpulse reads it
// then), and the variable put back after.  API thread or supervisor, while
// no other thread of the library reads the environment.
pa_context *new_context_without_shm(pa_mainloop_api *api) {
    char path[] = "/tmp/fmodex-client-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    std::string text;
    const std::string base = client_config();
    if (readable(base)) text += ".include " + base + "\n";
    std::vector<std::string> parts;
    const std::string dot_d = base + ".d/";
    if (DIR *d = opendir(dot_d.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string part = dot_d;
            part += e->d_name;
            if (part.size() > dot_d.size() + 5 && part.compare(part.size() - 5, 5, ".conf") == 0 &&
                readable(part))
                parts.push_back(part);
        }
        closedir(d);
    }
    std::sort(parts.begin(), parts.end());
    for (const std::string &part : parts) {
        text += ".include ";
        text += part;
        text += '\n';
    }
    // Its own pool too is small: 64 MB of private memory did not map either
    // (a block the pool has no room for comes from the heap).
    text += "enable-shm = no\nenable-memfd = no\nshm-size-bytes = 1048576\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    pa_context *ctx = nullptr;
    if (written) {
        const char *was = std::getenv("PULSE_CLIENTCONFIG");
        const std::string before = was ? was : "";
        setenv("PULSE_CLIENTCONFIG", path, 1);
        ctx = pa_context_new(api, "music box");
        if (was)
            setenv("PULSE_CLIENTCONFIG", before.c_str(), 1);
        else
            unsetenv("PULSE_CLIENTCONFIG");
    }
    unlink(path);
    return ctx;
}

}  // namespace

// A server that is there but whose shared memory this process cannot map
// refuses the connection or the stream: then both are tried again without
// shared memory, which is kept off once that worked.
bool PulseConnection::open(int timeout_ms, int *rate) {
    auto attempt = [&] {
        if (connect_context(timeout_ms)) {
            rate_ = query_server(timeout_ms);
            if (rate_ > 0) return true;
        }
        tear_down();
        return false;
    };
    if (attempt()) {
        *rate = rate_;
        return true;
    }
    if (g_without_shm.exchange(true)) return false;
    if (attempt()) {
        *rate = rate_;
        return true;
    }
    g_without_shm.store(false);  // not what kept it out
    return false;
}

bool PulseConnection::start(int timeout_ms, MixFace mixer) {
    rewriting_.store(!pipewire_);
    bool up = stream_.connect(ml_, ctx_, rate_, timeout_ms, this, !pipewire_);
    if (!up && !g_without_shm.exchange(true)) {
        tear_down();
        up = connect_context(timeout_ms) &&
             stream_.connect(ml_, ctx_, rate_, timeout_ms, this, !pipewire_);
        if (!up) g_without_shm.store(false);
    }
    if (!up) {
        tear_down();
        return false;
    }
    last_tend_ns_ = monotonic_ns();
    if (!supervisor_.start(this, mixer)) {  // no thread to be had (address space, limits)
        tear_down();
        return false;
    }
    return true;
}

void PulseConnection::close() {
    supervisor_.stop();
    tear_down();
}

bool PulseConnection::connect_context(int timeout_ms) {
    supervisor_.clear_lost();
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return false;
    ctx_ = g_without_shm.load() ? new_context_without_shm(pa_threaded_mainloop_get_api(ml_))
                                : pa_context_new(pa_threaded_mainloop_get_api(ml_), "music box");
    if (!ctx_) return false;
    pa_context_set_state_callback(ctx_, &PulseConnection::on_context_state, this);
    // No autospawn: with no server there is none, and init says so at once.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    if (pa_threaded_mainloop_start(ml_) < 0) return false;
    return wait_for(ml_, timeout_ms, [this] {
        pa_context_state_t s = pa_context_get_state(ctx_);
        if (s == PA_CONTEXT_READY) return 1;
        if (!PA_CONTEXT_IS_GOOD(s)) return -1;
        return 0;
    });
}

int PulseConnection::query_server(int timeout_ms) {
    server_rate_ = 0;
    pipewire_ = false;
    pa_threaded_mainloop_lock(ml_);
    pa_operation *op = pa_context_get_server_info(
        ctx_,
        [](pa_context *, const pa_server_info *i, void *selfp) {
            auto *self = static_cast<PulseConnection *>(selfp);
            self->server_rate_ = i ? int(i->sample_spec.rate) : -1;
            self->pipewire_ = i && i->server_name && strstr(i->server_name, "PipeWire");
        },
        this);
    pa_threaded_mainloop_unlock(ml_);
    if (!op) return -1;
    wait_for(ml_, timeout_ms,
             [op] { return pa_operation_get_state(op) == PA_OPERATION_RUNNING ? 0 : 1; });
    pa_threaded_mainloop_lock(ml_);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml_);
    return server_rate_;
}

bool PulseConnection::reconnect() {
    if (!connect_context(kReconnectMs)) return false;
    // Another server may answer now: whether it takes rewrites is asked
    // again (the rate stays the mixer's).
    if (query_server(kReconnectMs) <= 0) return false;
    rewriting_.store(!pipewire_);
    return stream_.connect(ml_, ctx_, rate_, kReconnectMs, this, !pipewire_);
}

void PulseConnection::tear_down() {
    if (ml_) pa_threaded_mainloop_stop(ml_);
    stream_.close();
    if (ctx_) {
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
    }
    if (ml_) {
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
    }
}

void PulseConnection::on_context_state(pa_context *c, void *self) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) static_cast<PulseConnection *>(self)->lose();
}

// A supervisor that itself woke late was stopped with the whole process (a
// debugger, a suspended job): the server was not to blame for the missing
// requests, so the next wake judges.
bool PulseConnection::tend(long long now_ns) {
    const bool was_awake = now_ns - last_tend_ns_ < kStoppedNs;
    last_tend_ns_ = now_ns;
    // The server stopped asking (pipewire-pulse, after a quantum change that
    // left our buffer below it): a new stream at once.
    return !(was_awake && stream_.starved(now_ns));
}

}  // namespace fmodex
