// output_pulse.h - the sound-server output, in three pieces, each with one
// job and one owner, and the Output that joins them (output_pulse.cpp):
//
//   PulseConnection  pulse_connection.cpp  the connection and the reconnection:
//                                          libpulse's threaded main loop, its
//                                          context, and the supervisor thread
//   PulseStream      pulse_stream.cpp      the playback stream and its buffer
//                                          policy: the write callback (the
//                                          mixing thread while connected), the
//                                          BufferLadder, the grants, the latency
//   PulseStandby     pulse_standby.cpp     the mixing thread while the server
//                                          is away: the supervisor mixes in
//                                          real time and drops the result
#pragma once

#include <pulse/pulseaudio.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "buffer_ladder.h"
#include "fmodex_ext.h"
#include "mix_face.h"

namespace fmodex {

inline void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Not on the main loop's thread.  Polls ready() with the main loop locked,
// once a millisecond for up to `timeout_ms`, until it says 1 (true) or -1
// (false); 0 is not yet.
template <typename Ready>
bool wait_for(pa_threaded_mainloop *ml, int timeout_ms, Ready ready) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        pa_threaded_mainloop_lock(ml);
        int r = ready();
        pa_threaded_mainloop_unlock(ml);
        if (r != 0) return r > 0;
        sleep_ms(1);
    }
    return false;
}

class PulseConnection;

// The playback stream.  Its callbacks run on the main loop's thread and own
// everything here once the stream is up; before that, the thread that
// connects it (the API thread at start, the supervisor at a reconnection);
// the figures are atomics that stats() reads on the API thread.
class PulseStream {
public:
    // API thread, at start, before the first connect.
    void set_mixer(MixFace mixer) { mixer_ = mixer; }
    // Connects a stream at `rate` on the context, waiting up to `timeout_ms`
    // for it to be ready; a failure of the stream later calls owner->lose().
    bool connect(pa_threaded_mainloop *ml, pa_context *ctx, int rate, int timeout_ms,
                 PulseConnection *owner);
    // The main loop is stopped (no callback runs): frees the stream.
    void close();

    long long latency_us() const { return latency_us_.load(); }
    int asked_us() const { return asked_us_.load(); }
    long long granted_us() const { return granted_us_.load(); }
    uint64_t underflows() const { return underflows_.load(); }

private:
    static void on_write(pa_stream *s, size_t nbytes, void *self);
    static void on_underflow(pa_stream *s, void *self);
    static void on_granted(pa_stream *s, int success, void *self);
    static void on_state(pa_stream *s, void *self);
    void ask(pa_stream *s);

    MixFace mixer_;
    pa_stream *st_ = nullptr;
    PulseConnection *owner_ = nullptr;
    bool priority_tried_ = false;  // write callback: once per main loop thread
    // The request starts at 27 ms, and calm brings it back there and no
    // lower: a dropout is worse to a listener than a key heard a few
    // milliseconds later.  Below 18 ms (PulseAudio grants about 5 ms for 8
    // and 7.5 for 12) the sink ran dry now and then even on an idle machine;
    // at 18 ms (12.4 granted), on a virtual machine whose threads wake a few
    // ms late now and then, the 48 kHz playing test heard a 6 ms silence in
    // 2 runs of 8, and 27 ms (18.8 granted) none in 6.
    static constexpr int kLowestRung = 3;
    BufferLadder ladder_{kLowestRung};
    std::atomic<long long> latency_us_{-1};
    std::atomic<int> asked_us_{0};
    std::atomic<long long> granted_us_{-1};
    std::atomic<uint64_t> underflows_{0};
};

// The mixing thread while no server is there: the supervisor.  It takes the
// mixer over from the main loop thread that has stopped, and hands it on
// when it returns, to whichever thread mixes next.
class PulseStandby {
public:
    // API thread, at start: the block the dropped mix goes to.
    void start(MixFace mixer);
    // Supervisor.  Channels go on playing, and structure changes go on being
    // applied, at the real-time pace, for `ms` or until the output closes.
    void keep_mixing(int ms, PulseConnection &connection);

private:
    MixFace mixer_;
    std::unique_ptr<float[]> block_;
};

// The connection to the server, and the supervisor thread that keeps it.
// The API thread opens it, starts it and closes it; between start and close
// the supervisor alone connects and tears down.  The callbacks of the
// context and the stream report a lost server through lose().
class PulseConnection {
public:
    PulseConnection(PulseStream &stream, PulseStandby &standby)
        : stream_(stream), standby_(standby) {}

    // API thread, at init.  The context, and the server's rate (0 when it
    // does not answer); false when there is no server.
    bool open(int timeout_ms, int *rate);
    // API thread, at init.  The stream, then the supervisor.
    bool start(int timeout_ms);
    // API thread, at close: the supervisor ends and every libpulse object
    // goes; no callback of ours runs after.
    void close();

    // The main loop's thread: the server went away.  Wakes the supervisor.
    void lose();
    // Whether close() has begun (closing_, read under its lock).
    bool closing();

    bool connected() const { return connected_.load(); }
    uint64_t reconnects() const { return reconnects_.load(); }

private:
    bool connect_context(int timeout_ms);
    int query_rate(int timeout_ms);
    // Not on the main loop's thread.  Afterwards no callback of ours runs.
    void teardown();
    // The supervisor thread.
    void supervise();
    static void on_context_state(pa_context *c, void *self);

    PulseStream &stream_;
    PulseStandby &standby_;
    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    int rate_ = 0;         // Hz, the server's default at init
    int server_rate_ = 0;  // filled by the server-info callback

    std::atomic<bool> connected_{false};  // a live stream exists (supervisor writes)
    std::atomic<bool> lost_{false};       // callbacks: the server went away
    std::atomic<uint64_t> reconnects_{0};

    std::thread supervisor_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool closing_ = false;  // close() was called; guarded by wake_lock_
};

}  // namespace fmodex
