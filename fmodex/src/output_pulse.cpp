// output_pulse.cpp - the sound-server output: a float stereo playback stream
// through libpulse's threaded main loop, whose write callback is the mixing
// thread.  A supervisor thread notices a lost server, keeps the mix running
// in real time (the result dropped) while there is none, and reconnects.
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "buffer_ladder.h"
#include "internal.h"

namespace fmodex {

namespace {

constexpr int kFirstConnectMs = 2000;  // bound on the wait at init
constexpr int kReconnectMs = 1000;     // bound on each later attempt
constexpr int kRetryPeriodMs = 500;    // between attempts while the server is away

pa_buffer_attr buffer_attr(int latency_us, const pa_sample_spec &ss) {
    pa_buffer_attr a;
    a.maxlength = uint32_t(-1);
    a.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_us), &ss));
    a.prebuf = uint32_t(-1);
    a.minreq = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_us) * 3 / 16, &ss));  // 1.5 ms of 8
    a.fragsize = uint32_t(-1);
    return a;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

class PulseOutput final : public Output {
public:
    ~PulseOutput() override { stop(); }

    // API thread.
    FMOD_RESULT open(void *, int *rate) override {
        if (!connect_context(kFirstConnectMs)) {
            teardown();
            return FMOD_ERR_OUTPUT_INIT;
        }
        int server_rate = query_rate(kFirstConnectMs);
        if (server_rate <= 0) {
            teardown();
            return FMOD_ERR_OUTPUT_INIT;
        }
        rate_ = server_rate;
        *rate = server_rate;
        return FMOD_OK;
    }

    // API thread.
    FMOD_RESULT start(Mixer *mixer) override {
        mixer_ = mixer;
        keep_block_.reset(new float[size_t(mixer->block()) * 2]);
        if (!connect_stream(kFirstConnectMs)) {
            teardown();
            return FMOD_ERR_OUTPUT_INIT;
        }
        connected_.store(true);
        supervisor_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "fmodex-pa-sup");
            supervise();
        });
        return FMOD_OK;
    }

    // API thread.
    void stop() override {
        {
            std::lock_guard<std::mutex> g(wake_lock_);
            stop_ = true;
        }
        wake_.notify_all();
        if (supervisor_.joinable()) supervisor_.join();
        teardown();
        connected_.store(false);
    }

    void stats(FMODX_STATS *s) const override {
        s->latency_us = connected_.load() ? latency_us_.load() : -1;
        s->server_connected = connected_.load() ? 1 : 0;
        s->underruns = underflows_.load();
        s->server_underflows = underflows_.load();
        s->reconnects = reconnects_.load();
        s->buffer_us = connected_.load() ? asked_us_.load() : -1;
        s->buffer_granted_us = connected_.load() ? granted_us_.load() : -1;
    }

private:
    // --- connection (API thread at init and close, supervisor thread between) ---

    template <typename Ready>
    bool wait_for(int timeout_ms, Ready ready) {
        for (int waited = 0; waited < timeout_ms; ++waited) {
            pa_threaded_mainloop_lock(ml_);
            int r = ready();
            pa_threaded_mainloop_unlock(ml_);
            if (r != 0) return r > 0;
            sleep_ms(1);
        }
        return false;
    }

    bool connect_context(int timeout_ms) {
        lost_.store(false);
        ml_ = pa_threaded_mainloop_new();
        if (!ml_) return false;
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "music box");
        if (!ctx_) return false;
        pa_context_set_state_callback(ctx_, &PulseOutput::on_context_state, this);
        // No autospawn: with no server there is none, and init says so at once.
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
        if (pa_threaded_mainloop_start(ml_) < 0) return false;
        return wait_for(timeout_ms, [this] {
            pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) return 1;
            if (!PA_CONTEXT_IS_GOOD(s)) return -1;
            return 0;
        });
    }

    int query_rate(int timeout_ms) {
        server_rate_ = 0;
        pa_threaded_mainloop_lock(ml_);
        pa_operation *op = pa_context_get_server_info(
            ctx_,
            [](pa_context *, const pa_server_info *i, void *self) {
                static_cast<PulseOutput *>(self)->server_rate_ = i ? int(i->sample_spec.rate) : -1;
            },
            this);
        pa_threaded_mainloop_unlock(ml_);
        if (!op) return -1;
        wait_for(timeout_ms,
                 [this, op] { return pa_operation_get_state(op) == PA_OPERATION_RUNNING ? 0 : 1; });
        pa_threaded_mainloop_lock(ml_);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(ml_);
        return server_rate_;
    }

    bool connect_stream(int timeout_ms) {
        pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(rate_), 2};
        pa_threaded_mainloop_lock(ml_);
        st_ = pa_stream_new(ctx_, "music box", &ss, nullptr);
        if (!st_) {
            pa_threaded_mainloop_unlock(ml_);
            return false;
        }
        pa_stream_set_write_callback(st_, &PulseOutput::on_write, this);
        pa_stream_set_underflow_callback(st_, &PulseOutput::on_underflow, this);
        pa_stream_set_state_callback(st_, &PulseOutput::on_stream_state, this);
        ladder_.connect(monotonic_ns());
        asked_us_.store(ladder_.asked_us());
        pa_buffer_attr a = buffer_attr(ladder_.asked_us(), ss);
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                       PA_STREAM_INTERPOLATE_TIMING);
        int r = pa_stream_connect_playback(st_, nullptr, &a, flags, nullptr, nullptr);
        pa_threaded_mainloop_unlock(ml_);
        if (r < 0) return false;
        return wait_for(timeout_ms, [this] {
            pa_stream_state_t s = pa_stream_get_state(st_);
            if (s == PA_STREAM_READY) {
                granted_us_.store(read_grant(st_));
                ladder_.connected(granted_us_.load());
                return 1;
            }
            if (!PA_STREAM_IS_GOOD(s)) return -1;
            return 0;
        });
    }

    // The target length the server granted, in microseconds (main loop locked).
    static long long read_grant(pa_stream *s) {
        const pa_buffer_attr *a = pa_stream_get_buffer_attr(s);
        if (!a) return -1;
        return (long long)pa_bytes_to_usec(a->tlength, pa_stream_get_sample_spec(s));
    }

    // Not on the main loop's thread.  Afterwards no callback of ours runs.
    void teardown() {
        if (ml_) pa_threaded_mainloop_stop(ml_);
        if (st_) {
            pa_stream_set_write_callback(st_, nullptr, nullptr);
            pa_stream_set_state_callback(st_, nullptr, nullptr);
            pa_stream_set_underflow_callback(st_, nullptr, nullptr);
            pa_stream_disconnect(st_);
            pa_stream_unref(st_);
            st_ = nullptr;
        }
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

    // --- callbacks (the main loop's thread) ---

    static void on_context_state(pa_context *c, void *self) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) static_cast<PulseOutput *>(self)->lose();
    }
    static void on_stream_state(pa_stream *s, void *self) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) static_cast<PulseOutput *>(self)->lose();
    }
    // Wakes the supervisor at once.  It checks `lost_` and starts waiting
    // under wake_lock_, so taking the lock here means the wake is not missed.
    void lose() {
        lost_.store(true);
        { std::lock_guard<std::mutex> g(wake_lock_); }
        wake_.notify_all();
    }
    static void on_underflow(pa_stream *s, void *selfp) {
        auto *self = static_cast<PulseOutput *>(selfp);
        self->underflows_.fetch_add(1, std::memory_order_relaxed);
        if (self->ladder_.dry(monotonic_ns())) self->ask(s);
    }

    // Asks the server for the ladder's size; the grant is read back when it answers.
    void ask(pa_stream *s) {
        asked_us_.store(ladder_.asked_us(), std::memory_order_relaxed);
        pa_buffer_attr a = buffer_attr(ladder_.asked_us(), *pa_stream_get_sample_spec(s));
        if (pa_operation *op = pa_stream_set_buffer_attr(s, &a, &PulseOutput::on_granted, this))
            pa_operation_unref(op);
        else
            ladder_.unsent();
    }

    static void on_granted(pa_stream *s, int success, void *selfp) {
        auto *self = static_cast<PulseOutput *>(selfp);
        const long long grant = success ? read_grant(s) : -1;
        if (grant >= 0) self->granted_us_.store(grant, std::memory_order_relaxed);
        if (self->ladder_.granted(grant, monotonic_ns())) self->ask(s);
    }

    // The mixing thread while connected: mixes exactly what the server asks
    // for, straight into the server's buffer, so that nothing mixed waits on
    // our side for a later request (a volume change leaves with the next one).
    static void on_write(pa_stream *s, size_t nbytes, void *selfp) {
        auto *self = static_cast<PulseOutput *>(selfp);
        if (!self->priority_tried_) {
            // Ask once for real-time scheduling of this thread, so that a busy
            // machine does not starve the mix; refused without the privilege,
            // and then it runs as before.
            self->priority_tried_ = true;
            pthread_setname_np(pthread_self(), "fmodex-mix");
            sched_param p{};
            p.sched_priority = 10;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        }
        const size_t block = size_t(self->mixer_->block());
        while (nbytes >= 8) {
            void *data = nullptr;
            size_t n = nbytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) break;
            const size_t frames = std::min(n, nbytes) / 8;
            if (frames == 0) {
                pa_stream_cancel_write(s);
                break;
            }
            float *out = static_cast<float *>(data);
            for (size_t done = 0; done < frames;) {
                const size_t k = std::min(block, frames - done);
                self->mixer_->mix(out + 2 * done, int(k));
                done += k;
            }
            pa_stream_write(s, data, frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
            self->mixer_->handed();
            nbytes -= frames * 8;
        }
        if (self->ladder_.calm(monotonic_ns())) self->ask(s);
        // The server's own figure when it has one; where it has none (it says
        // 0 or less, or has no timing yet) the granted length, the most the
        // server holds of ours.
        pa_usec_t lat = 0;
        int negative = 0;
        long long us = self->granted_us_.load(std::memory_order_relaxed);
        if (pa_stream_get_latency(s, &lat, &negative) == 0 && !negative && lat > 0)
            us = (long long)lat;
        self->latency_us_.store(us, std::memory_order_relaxed);
    }

    // --- the supervisor thread ---

    void supervise() {
        std::unique_lock<std::mutex> g(wake_lock_);
        while (!stop_) {
            if (connected_.load()) {
                if (lost_.load()) {
                    g.unlock();
                    teardown();  // the write callback has stopped for good
                    connected_.store(false);
                    g.lock();
                    continue;
                }
                // A lost server wakes it (see lose()); the timeout is a backstop.
                wake_.wait_for(g, std::chrono::milliseconds(250));
                continue;
            }
            g.unlock();
            keep_mixing(kRetryPeriodMs);
            priority_tried_ = false;  // a new main loop, a new thread
            bool back =
                !stop_flag() && connect_context(kReconnectMs) && connect_stream(kReconnectMs);
            if (back) {
                reconnects_.fetch_add(1);
                connected_.store(true);
            } else {
                teardown();
            }
            g.lock();
        }
    }

    bool stop_flag() {
        std::lock_guard<std::mutex> g(wake_lock_);
        return stop_;
    }

    // The mixing thread while no server is there: channels go on playing, and
    // structure changes go on being applied, at the real-time pace.
    void keep_mixing(int ms) {
        const long long end = monotonic_ns() + (long long)ms * 1000000LL;
        mix_in_real_time(*mixer_, keep_block_.get(),
                         [&] { return monotonic_ns() < end && !stop_flag(); });
    }

    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    pa_stream *st_ = nullptr;
    int rate_ = 0;         // Hz, the server's default at init
    int server_rate_ = 0;  // filled by the server-info callback

    Mixer *mixer_ = nullptr;
    bool priority_tried_ = false;          // write callback: per main loop thread
    std::unique_ptr<float[]> keep_block_;  // supervisor: the dropped blocks

    std::atomic<bool> connected_{false};  // a live stream exists (supervisor writes)
    std::atomic<bool> lost_{false};       // callbacks: the server went away
    std::atomic<long long> latency_us_{-1};
    // The main loop's thread owns the ladder (and connect_stream, before any
    // callback of the new stream runs); stats() reads the two atomics.
    // Calm brings the request down to 18 ms and no lower: below it (PulseAudio
    // grants about 5 ms for 8 and 7.5 for 12) the sink ran dry now and then
    // even on an idle machine, and a dropout is worse to a listener than a
    // key heard a few milliseconds later.
    BufferLadder ladder_{BufferLadder::kStartRung};
    std::atomic<int> asked_us_{0};
    std::atomic<long long> granted_us_{-1};
    std::atomic<uint64_t> underflows_{0};
    std::atomic<uint64_t> reconnects_{0};

    std::thread supervisor_;
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool stop_ = false;  // guarded by wake_lock_
};

}  // namespace

std::unique_ptr<Output> make_pulse_output() {
    return std::make_unique<PulseOutput>();
}

}  // namespace fmodex
