// output_pulse.h - the sound-server output through libpulse, in two pieces,
// each with one job and one owner, and the Output that joins them
// (output_pulse.cpp):
//
//   PulseConnection  pulse_connection.cpp  the connection and the reconnection:
//                                          libpulse's threaded main loop, its
//                                          context, and the Supervisor
//                                          (supervisor.h) that keeps them
//   PulseStream      pulse_stream.cpp      the playback stream and its buffer
//                                          policy: the write callback (the
//                                          mixing thread while connected), the
//                                          BufferLadder, the grants, the latency
#pragma once

#include <pulse/pulseaudio.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "buffer_ladder.h"
#include "fmodex_ext.h"
#include "mix_face.h"
#include "supervisor.h"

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
//
// Two ways to play, chosen at each connection by the server that answers:
//   rewriting  (PulseAudio) a long queue at the server, few wake-ups; on a
//              volume call the queue is mixed again from the frame being
//              heard plus a small margin and written over itself with a
//              negative relative seek, which the server takes by rewinding
//              its sink.  The API thread wakes the main loop for it through
//              an eventfd (wake()).
//   appending  (pipewire-pulse, whose seeks only move the write index, so
//              that audio behind its read index cannot be replaced) a short
//              buffer, mixed exactly as the server asks; a change leaves
//              with the next request.
class PulseStream {
public:
    PulseStream();
    ~PulseStream();
    PulseStream(const PulseStream &) = delete;
    PulseStream &operator=(const PulseStream &) = delete;

    // The frames of mix the mixer keeps for a rewrite at `rate`: the longest
    // queue asked, and a margin for what the sink holds beyond it.
    static int window_frames(int rate);
    // API thread, at start, before the first connect.
    void set_mixer(MixFace mixer);
    // Connects a stream at `rate` on the context, waiting up to `timeout_ms`
    // for it to be ready; a failure of the stream later calls owner->lose().
    // `rewrite`: the server takes rewrites (rewriting, above).
    bool connect(pa_threaded_mainloop *ml, pa_context *ctx, int rate, int timeout_ms,
                 PulseConnection *owner, bool rewrite);
    // The main loop is stopped (no callback runs): frees the stream.
    void close();

    // API thread, from Output::update(): wakes the main loop to mix the
    // queue again when a volume call has come since the last wake.  Never
    // waits: one atomic load, and a write to the eventfd after a call.
    void wake();

    // Any thread: true when the server has asked for no data for far longer
    // than its buffer lasts (a stream it stopped serving).
    bool starved(long long now_ns) const;

    long long latency_us() const { return latency_us_.load(); }
    int asked_us() const { return asked_us_.load(); }
    long long granted_us() const { return granted_us_.load(); }
    uint64_t underflows() const { return underflows_.load(); }
    uint64_t rewrites() const { return rewrites_.load(); }

private:
    static void on_write(pa_stream *s, size_t nbytes, void *self);
    static void on_underflow(pa_stream *s, void *self);
    static void on_granted(pa_stream *s, int success, void *self);
    static void on_attr_changed(pa_stream *s, void *self);
    static void on_state(pa_stream *s, void *self);
    static void on_wake(pa_mainloop_api *api, pa_io_event *e, int fd, pa_io_event_flags_t ev,
                        void *self);
    static void on_timing(pa_stream *s, int success, void *self);
    void ask(pa_stream *s);
    void ask_timing();
    // Mixes the queue again from the frame being heard; false when libpulse
    // has no timing of the stream yet.
    bool rewrite(pa_stream *s);
    void note_latency(pa_stream *s);

    MixFace mixer_;
    pa_stream *st_ = nullptr;
    pa_mainloop_api *api_ = nullptr;
    pa_io_event *wake_event_ = nullptr;
    pa_operation *timing_op_ = nullptr;  // a timing update in flight
    PulseConnection *owner_ = nullptr;
    int wake_fd_ = -1;
    uint64_t woken_calls_ = 0;  // API thread: the volume calls the last wake covered
    bool rewriting_ = false;    // this connection's way to play
    int rate_ = 0;
    int margin_frames_ = 0;           // a rewrite starts this far after the frame being heard
    uint64_t rewrite_calls_ = 0;      // the volume calls the last rewrite covered
    bool priority_tried_ = false;     // write callback: once per main loop thread
    std::unique_ptr<float[]> again_;  // the rewritten frames
    int again_frames_ = 0;
    // Appending: the request starts at 27 ms, and calm brings it back there
    // and no lower: a dropout is worse to a listener than a key heard a few
    // milliseconds later, and a shorter request ran dry now and then
    // (bench/README.md).
    static constexpr int kLowestRung = 1;
    BufferLadder append_ladder_{kLowestRung};
    // Rewriting: the same ladder five times as long, from 90 ms (its lowest
    // rung) to 200 ms; a key is heard the margin after its call whatever the
    // queue's length, so the queue is sized for the machine's standstills.
    static constexpr int kLongScale = 5;
    static constexpr int kLongLowestRung = 0;
    BufferLadder rewrite_ladder_{kLongLowestRung, kLongScale};
    BufferLadder *ladder_ = &append_ladder_;
    long long own_grant_us_ = -1;  // the server's answer to our latest request
    long long server_set_us_ = 0;  // a longer length the server set by itself, or 0
    std::atomic<long long> latency_us_{-1};
    std::atomic<int> asked_us_{0};
    std::atomic<long long> granted_us_{-1};
    std::atomic<uint64_t> underflows_{0};
    std::atomic<uint64_t> rewrites_{0};
    std::atomic<long long> last_request_ns_{0};  // the latest write callback
};

// The connection to the server, and the supervisor thread that keeps it.
// The API thread opens it, starts it and closes it; between start and close
// the supervisor alone connects and tears down.  The callbacks of the
// context and the stream report a lost server through lose().
class PulseConnection final : private Supervisor::Link {
public:
    explicit PulseConnection(PulseStream &stream) : stream_(stream) {}

    // API thread, at init.  The context, and the server's rate (0 when it
    // does not answer); false when there is no server.
    bool open(int timeout_ms, int *rate);
    // API thread, at init.  The stream, then the supervisor, which mixes
    // through `mixer` while the server is away.
    bool start(int timeout_ms, MixFace mixer);
    // API thread, at close: the supervisor ends and every libpulse object
    // goes; no callback of ours runs after.
    void close();

    // The main loop's thread: the server went away.  Wakes the supervisor.
    void lose() { supervisor_.lose(); }

    bool connected() const { return supervisor_.connected(); }
    uint64_t reconnects() const { return supervisor_.reconnects(); }
    // Whether the server of the present connection takes rewrites.
    bool rewriting() const { return rewriting_.load(); }

private:
    bool connect_context(int timeout_ms);
    // The server's rate (-1 when it does not answer), and in `pipewire_`
    // whether it is PipeWire's PulseAudio service.
    int query_server(int timeout_ms);
    // Supervisor::Link, on the supervisor thread (and the API thread's
    // before start and after close).
    bool tend(long long now_ns) override;
    // Not on the main loop's thread.  Afterwards no callback of ours runs.
    void tear_down() override;
    // The context, then the stream.
    bool reconnect() override;
    static void on_context_state(pa_context *c, void *self);

    PulseStream &stream_;
    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    int rate_ = 0;                // Hz, the server's default at init
    int server_rate_ = 0;         // filled by the server-info callback
    bool pipewire_ = false;       // likewise
    long long last_tend_ns_ = 0;  // the supervisor's

    std::atomic<bool> rewriting_{false};
    Supervisor supervisor_{"fmodex-pa-sup", 250};
};

}  // namespace fmodex
