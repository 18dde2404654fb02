// output_pipewire.cpp - the sound-server output on a PipeWire daemon, native:
// a float stereo pw_stream whose process callback, on PipeWire's real-time
// data thread, is the mixing thread.  Each graph cycle it mixes exactly the
// frames the cycle asks for, straight into the buffer the graph plays next,
// so that a volume call is heard within a cycle or two of the key.  A call
// is taken at the first frame of the next cycle on every channel, those of a
// rate group too (MixFace::take_volumes_now, from the small window the output
// asks): at 48 kHz the 44.1 kHz loops' group sums its chunks ahead of the mix
// by its resampler's hold-back, which a call would otherwise wait out (2.7 ms).
//
// The stream's rate is the graph's default rate, fixed at init (the mixer's
// rate never changes): should the graph run at another rate later, PipeWire's
// converter resamples our stream.  A quantum forced or changed is followed as
// it comes, since each cycle says how many frames it wants.
//
// The latency asked (node.latency) starts at 256 frames of 48 kHz (5.3 ms)
// and climbs a rung (twice as long, up to 2048) when the graph runs cycles
// without us (the driver's clock jumps by more than the cycle we filled):
// at once for a stall of more than three cycles, and for a shorter miss when
// another came within the last 5 s, at most once in a quarter of a second.
// One short miss alone leaves the rung: every change of the graph's cycle
// costs a glitch of its own (PipeWire drops or repeats frames as its quantum
// changes), and the climb and the step down after would turn one lost cycle
// into three.  A calm stretch brings it back down a rung, a stretch that
// doubles when the graph misses again soon after a step down.  FMODEX_LATENCY_FRAMES asks another
// starting length, in frames of the graph's rate, for a machine that cannot keep up.
//
// The data thread is real-time where the system allows: client-rt.conf loads
// PipeWire's module-rt, which (as root, with no RTKit) made it SCHED_FIFO 88
// here; where that fails, the first process call asks SCHED_FIFO itself.
// Measured on a private daemon at 48 kHz under stress-ng --cpu 15 --io 2 for
// 5 minutes: no dropout, where a minimal pw_stream at 256 frames heard 615.
//
// A lost daemon is noticed (the core's connection breaks); the supervisor
// (supervisor.h) then keeps the mix going in real time, tries to connect
// every half second and plays on when a daemon answers again.
//
// Who owns what:
//   the API thread       open(), start(), stop(); everything of PipeWire's
//                        until the supervisor starts and after it has ended.
//   the supervisor       the thread loop, the context, the core and the stream
//                        in between: it alone tears them down and makes them
//                        again, and sends each new node.latency (tend).
//   the thread loop      the core's and the stream's events, which call lose().
//   the data thread      on_process: the mixer, the rung's counters; it writes
//                        the figures (atomics) that stats() reads.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "output.h"
#include "supervisor.h"

namespace fmodex {

namespace {

constexpr int kFirstConnectMs = 1000;  // bound on the wait at init
constexpr int kReconnectMs = 1000;     // bound on each later attempt
constexpr int kTendMs = 100;           // between two looks for a new latency to send
constexpr int kWindowFrames = 64;      // frames kept behind the mix (see window_frames)

// The latency ladder, in frames at 48 kHz: 256 (5.3 ms) to 2048 (43 ms).
constexpr int kFirstFrames48k = 256;
constexpr int kTopFrames48k = 2048;
constexpr long long kGrowEveryNs = 250000000LL;
constexpr long long kMissAgainNs = 5000000000LL;  // a short miss this soon after another climbs
constexpr int kLongMissCycles = 4;                // the clock moved more: a stall, which climbs
constexpr long long kFirstCalmNs = 10000000000LL;
constexpr long long kLongestCalmNs = 120000000000LL;

void init_pipewire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The frames of node.latency asked first at `rate`: FMODEX_LATENCY_FRAMES, or
// 256 frames of 48 kHz scaled to the rate and rounded to a power of two (the
// graph's cycles are powers of two and would round 235 at 44.1 kHz down to 128).
int first_latency_frames(int rate) {
    if (const char *e = std::getenv("FMODEX_LATENCY_FRAMES")) {
        const int n = std::atoi(e);
        if (n >= 16 && n <= 8192) return n;
    }
    const double want = double(kFirstFrames48k) * rate / 48000.0;
    int n = 16;
    while (n * 2 <= int(want * 1.25)) n *= 2;
    return n;
}

class PipewireOutput final : public Output, private Supervisor::Link {
public:
    ~PipewireOutput() override { stop(); }

    // API thread.  Connects to the daemon (no daemon: error 60 at once, a
    // hung one within kFirstConnectMs) and takes the graph's default rate.
    FMOD_RESULT open(void *, int *rate) override {
        init_pipewire();
        if (!connect_core(kFirstConnectMs) || rate_ <= 0) {
            tear_down();
            return FMOD_ERR_OUTPUT_INIT;
        }
        *rate = rate_;
        return FMOD_OK;
    }

    // The least window there is: nothing is mixed again here, but with a
    // window the mixer keeps what lets a volume call on a rate group's
    // channel take effect at the frame being mixed (take_volumes_now), not
    // the group's lead later.
    int window_frames(int) const override { return kWindowFrames; }

    FMOD_RESULT start(MixFace mixer) override {
        mixer_ = mixer;
        frames_ = first_latency_frames(rate_);
        top_frames_ = std::max(frames_, kTopFrames48k * rate_ / 48000);
        asked_frames_.store(frames_);
        want_frames_.store(frames_);
        if (!connect_stream(kFirstConnectMs)) {
            tear_down();
            return FMOD_ERR_OUTPUT_INIT;
        }
        if (!supervisor_.start(this, mixer)) {
            tear_down();
            return FMOD_ERR_OUTPUT_INIT;
        }
        return FMOD_OK;
    }

    // Mixing has stopped, and PipeWire's objects are gone, when it returns.
    void stop() override {
        supervisor_.stop();
        tear_down();
    }

    void stats(FMODX_STATS *s) const override {
        const bool up = supervisor_.connected();
        s->server_connected = up ? 1 : 0;
        s->latency_us = up ? latency_us_.load() : -1;
        s->buffer_us = up ? (long long)asked_frames_.load() * 1000000 / rate_ : -1;
        s->buffer_granted_us = up ? cycle_us_.load() : -1;
        s->server_underflows = xruns_.load();
        s->reconnects = supervisor_.reconnects();
    }

private:
    // --- connecting and tearing down (API thread, then the supervisor) ------

    // The thread loop, the context and the core, and a round trip to the
    // daemon within `timeout_ms`, whose core info gives the graph's rate.
    bool connect_core(int timeout_ms) {
        supervisor_.clear_lost();
        synced_ = false;
        loop_ = pw_thread_loop_new("fmodex-pw", nullptr);
        if (!loop_) return false;
        // client-rt.conf: the data thread is made real-time where the system
        // allows (module-rt: RTKit, or the process's own privilege).
        ctx_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        if (!ctx_) return false;
        if (pw_thread_loop_start(loop_) < 0) return false;
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(ctx_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            return false;
        }
        static const pw_core_events kCoreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.info = &PipewireOutput::on_core_info;
            e.done = &PipewireOutput::on_core_done;
            e.error = &PipewireOutput::on_core_error;
            return e;
        }();
        spa_zero(core_listener_);
        pw_core_add_listener(core_, &core_listener_, &kCoreEvents, this);
        sync_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
        const bool ok = wait_locked(timeout_ms, [this] { return synced_ || supervisor_.lost(); });
        const bool answered = ok && synced_ && !supervisor_.lost();
        pw_thread_loop_unlock(loop_);
        return answered;
    }

    // The playback stream, linked by the session manager to the default
    // sink; ready once it is paused or streaming, within `timeout_ms`.
    bool connect_stream(int timeout_ms) {
        pw_thread_loop_lock(loop_);
        const std::string latency = latency_text(asked_frames_.load());
        pw_properties *props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE,
            "Music", PW_KEY_APP_NAME, "music box", PW_KEY_NODE_NAME, "music box",
            PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
        stream_ = pw_stream_new(core_, "music box", props);
        if (!stream_) {
            pw_thread_loop_unlock(loop_);
            return false;
        }
        static const pw_stream_events kStreamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipewireOutput::on_stream_state;
            e.process = &PipewireOutput::on_process;
            return e;
        }();
        spa_zero(stream_listener_);
        pw_stream_add_listener(stream_, &stream_listener_, &kStreamEvents, this);
        // A new connection, a new data thread: its rung's counters start again.
        last_ticks_ = 0;
        last_cycle_ticks_ = 0;
        rt_tried_ = false;
        stream_state_ = PW_STREAM_STATE_CONNECTING;

        uint8_t buf[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buf, sizeof buf);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = uint32_t(rate_);
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod *params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                           PW_STREAM_FLAG_RT_PROCESS);
        int r = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        bool ok = r >= 0 && wait_locked(timeout_ms, [this] {
                      return stream_state_ == PW_STREAM_STATE_PAUSED ||
                             stream_state_ == PW_STREAM_STATE_STREAMING ||
                             stream_state_ == PW_STREAM_STATE_ERROR || supervisor_.lost();
                  });
        ok = ok && !supervisor_.lost() && stream_state_ != PW_STREAM_STATE_ERROR;
        pw_thread_loop_unlock(loop_);
        return ok;
    }

    // With the loop locked: waits for `done` on the loop's signal, up to
    // `timeout_ms` in all.
    template <typename Done>
    bool wait_locked(int timeout_ms, Done done) {
        const long long end = monotonic_ns() + (long long)timeout_ms * 1000000LL;
        while (!done()) {
            const long long left = end - monotonic_ns();
            if (left <= 0) return false;
            timespec abstime;
            pw_thread_loop_get_time(loop_, &abstime, left);
            pw_thread_loop_timed_wait_full(loop_, &abstime);
        }
        return true;
    }

    // Not on the thread loop: afterwards no callback of ours runs.
    void tear_down() override {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) {
            spa_hook_remove(&stream_listener_);
            pw_stream_destroy(stream_);  // waits out a process call on the data thread
            stream_ = nullptr;
        }
        if (core_) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        if (ctx_) {
            pw_context_destroy(ctx_);
            ctx_ = nullptr;
        }
        if (loop_) {
            pw_thread_loop_destroy(loop_);
            loop_ = nullptr;
        }
    }

    std::string latency_text(int frames) const {
        return std::to_string(frames) + "/" + std::to_string(rate_);
    }

    // --- the supervisor (Supervisor::Link) -----------------------------------

    void lose() {
        supervisor_.lose();
        if (loop_) pw_thread_loop_signal(loop_, false);
    }

    bool tend(long long) override {
        const int want = want_frames_.load(std::memory_order_relaxed);
        if (want != asked_frames_.load()) ask_latency(want);
        return true;
    }

    bool reconnect() override {
        return connect_core(kReconnectMs) && rate_ > 0 && connect_stream(kReconnectMs);
    }

    // Supervisor: sends a new node.latency; the graph takes it at a cycle's edge.
    void ask_latency(int frames) {
        asked_frames_.store(frames);
        const std::string text = latency_text(frames);
        const spa_dict_item items[1] = {SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, text.c_str())};
        const spa_dict dict = SPA_DICT_INIT(items, 1);
        pw_thread_loop_lock(loop_);
        pw_stream_update_properties(stream_, &dict);
        pw_thread_loop_unlock(loop_);
    }

    // --- events (the thread loop) ----------------------------------------------

    static void on_core_info(void *self_, const pw_core_info *info) {
        auto *self = static_cast<PipewireOutput *>(self_);
        if (!info || !info->props) return;
        if (const char *r = spa_dict_lookup(info->props, "default.clock.rate")) {
            const int rate = std::atoi(r);
            // The mixer's rate is fixed at init: a new daemon at another rate
            // resamples our stream.
            if (self->rate_ == 0 && rate >= 8000 && rate <= 192000) self->rate_ = rate;
        }
    }
    static void on_core_done(void *self_, uint32_t id, int seq) {
        auto *self = static_cast<PipewireOutput *>(self_);
        if (id == PW_ID_CORE && seq == self->sync_seq_) {
            self->synced_ = true;
            pw_thread_loop_signal(self->loop_, false);
        }
    }
    static void on_core_error(void *self_, uint32_t id, int, int res, const char *) {
        // The connection is gone (-EPIPE) or the core refused us.
        if (id == PW_ID_CORE && res == -EPIPE) static_cast<PipewireOutput *>(self_)->lose();
    }
    static void on_stream_state(void *self_, pw_stream_state, pw_stream_state state, const char *) {
        auto *self = static_cast<PipewireOutput *>(self_);
        self->stream_state_ = state;
        if (state == PW_STREAM_STATE_ERROR ||
            (state == PW_STREAM_STATE_UNCONNECTED && self->supervisor_.connected()))
            self->lose();
        pw_thread_loop_signal(self->loop_, false);
    }

    // --- the mixing thread -----------------------------------------------------

    // PipeWire's data thread, once a graph cycle: the frames this cycle asks
    // for, mixed into the buffer it plays.
    static void on_process(void *self_) {
        auto *self = static_cast<PipewireOutput *>(self_);
        if (!self->rt_tried_) self->make_real_time();
        pw_buffer *b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_data &d = b->buffer->datas[0];
        pw_time t{};
        const bool timed = pw_stream_get_time_n(self->stream_, &t, sizeof t) == 0;
        const uint32_t room = d.data ? d.maxsize / 8 : 0;
        uint32_t frames = uint32_t(b->requested);
        if (frames == 0) frames = self->last_frames_;  // the cycle before's, or the rung's
        if (frames == 0) frames = uint32_t(self->asked_frames_.load(std::memory_order_relaxed));
        frames = std::min(frames, room);
        auto *out = static_cast<float *>(d.data);
        // A key pressed since the last cycle is heard from this cycle's first frame.
        if (self->mixer_.volume_calls() != self->mixer_.volume_calls_mixed())
            self->mixer_.take_volumes_now();
        const uint32_t block = uint32_t(self->mixer_.block());
        for (uint32_t done = 0; done < frames;) {
            const uint32_t k = std::min(block, frames - done);
            self->mixer_.mix(out + 2 * done, int(k));
            done += k;
        }
        d.chunk->offset = 0;
        d.chunk->stride = 8;
        d.chunk->size = frames * 8;
        pw_stream_queue_buffer(self->stream_, b);
        self->mixer_.delivered();
        self->last_frames_ = frames;
        if (frames > 0)
            self->cycle_us_.store((long long)frames * 1000000 / self->rate_,
                                  std::memory_order_relaxed);
        if (timed) self->follow(t, frames);
    }

    // Data thread: the true delay for stats, and a missed cycle (the
    // driver's clock moved on by more than the cycle we filled) climbs a rung.
    void follow(const pw_time &t, uint32_t frames) {
        if (t.rate.denom > 0) {
            const double tick_us = 1e6 * t.rate.num / t.rate.denom;
            const long long us = (long long)(t.delay * tick_us) +
                                 (long long)t.buffered * 1000000 / rate_ +
                                 (long long)frames * 1000000 / rate_;
            latency_us_.store(us, std::memory_order_relaxed);
        }
        const long long now = monotonic_ns();
        if (last_ticks_ != 0 && last_cycle_ticks_ != 0 && t.ticks > last_ticks_) {
            const uint64_t moved = t.ticks - last_ticks_;
            if (moved * 2 > last_cycle_ticks_ * 3)
                missed(now, moved > last_cycle_ticks_ * kLongMissCycles);
        }
        // This cycle's length in the driver's ticks: our frames at its rate.
        last_cycle_ticks_ =
            t.rate.num > 0 ? uint64_t(frames) * t.rate.denom / (uint64_t(t.rate.num) * rate_) : 0;
        last_ticks_ = t.ticks;
        calm(now);
    }

    void missed(long long now, bool stall) {
        xruns_.fetch_add(1, std::memory_order_relaxed);
        const bool again = last_miss_ns_ != 0 && now - last_miss_ns_ < kMissAgainNs;
        last_miss_ns_ = now;
        if (!stall && !again) return;
        if (now - last_grow_ns_ < kGrowEveryNs || frames_ * 2 > top_frames_) return;
        if (stepped_down_ && now - last_change_ns_ < 2 * calm_ns_)
            calm_ns_ = std::min(kLongestCalmNs, 2 * calm_ns_);
        last_grow_ns_ = now;
        step(frames_ * 2, now);
    }

    void calm(long long now) {
        if (frames_ <= floor_frames()) return;
        if (now - last_miss_ns_ < calm_ns_ || now - last_change_ns_ < calm_ns_) return;
        step(frames_ / 2, now);
    }

    int floor_frames() const { return first_latency_frames(rate_); }

    void step(int frames, long long now) {
        stepped_down_ = frames < frames_;
        frames_ = frames;
        last_change_ns_ = now;
        want_frames_.store(frames, std::memory_order_relaxed);  // the supervisor sends it
    }

    // Data thread, once per connection: where PipeWire's module-rt could not
    // make it real-time (no RTKit, no limit granted), the process's own
    // privilege may (realtime.h).
    void make_real_time() {
        rt_tried_ = true;
        fmodex::make_real_time(RealTimeRole::kMixing);
    }

    MixFace mixer_;
    int rate_ = 0;  // Hz: the graph's default rate at init, for good

    pw_thread_loop *loop_ = nullptr;
    pw_context *ctx_ = nullptr;
    pw_core *core_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_hook core_listener_{};
    spa_hook stream_listener_{};
    int sync_seq_ = 0;                                            // thread loop (under its lock)
    bool synced_ = false;                                         // thread loop (under its lock)
    pw_stream_state stream_state_ = PW_STREAM_STATE_UNCONNECTED;  // thread loop (under its lock)

    // The data thread's own.
    bool rt_tried_ = false;
    uint32_t last_frames_ = 0;
    uint64_t last_ticks_ = 0;
    uint64_t last_cycle_ticks_ = 0;
    int frames_ = 0;      // the rung: node.latency wanted, in frames (start() sets the first)
    int top_frames_ = 0;  // the top rung (start())
    bool stepped_down_ = false;
    long long last_grow_ns_ = 0;
    long long last_miss_ns_ = 0;
    long long last_change_ns_ = 0;
    long long calm_ns_ = kFirstCalmNs;

    std::atomic<int> want_frames_{0};   // data thread writes, the supervisor sends
    std::atomic<int> asked_frames_{0};  // what was sent (supervisor)
    std::atomic<long long> latency_us_{-1};
    std::atomic<long long> cycle_us_{-1};
    std::atomic<uint64_t> xruns_{0};
    Supervisor supervisor_{"fmodex-pw-sup", kTendMs};  // last: it stops first
};

}  // namespace

std::unique_ptr<Output> make_pipewire_output() {
    return std::make_unique<PipewireOutput>();
}

}  // namespace fmodex
