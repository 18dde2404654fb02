// pulse_stream.cpp - the sound-server output's playback stream: a float
// stereo stream whose write callback, on libpulse's main loop thread, is the
// mixing thread while the server is there, and the buffer policy: the size
// asked for (BufferLadder), the grants read back, the latency reported.
//
// Who owns what:
//   the connecting thread  connect(): the API thread at start, the supervisor
//                          at a reconnection, before any callback runs.
//   the main loop thread   every callback, the ladder and `priority_tried_`;
//                          it writes the figures (atomics).
//   the API thread         reads the figures for stats().
#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "clock.h"
#include "output_pulse.h"

namespace fmodex {

namespace {

pa_buffer_attr buffer_attr(int latency_us, const pa_sample_spec &ss) {
    pa_buffer_attr a;
    a.maxlength = uint32_t(-1);
    a.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_us), &ss));
    a.prebuf = uint32_t(-1);
    a.minreq = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_us) * 3 / 16, &ss));  // 1.5 ms of 8
    a.fragsize = uint32_t(-1);
    return a;
}

// The target length the server granted, in microseconds (main loop locked).
long long read_grant(pa_stream *s) {
    const pa_buffer_attr *a = pa_stream_get_buffer_attr(s);
    if (!a) return -1;
    return (long long)pa_bytes_to_usec(a->tlength, pa_stream_get_sample_spec(s));
}

}  // namespace

bool PulseStream::connect(pa_threaded_mainloop *ml, pa_context *ctx, int rate, int timeout_ms,
                          PulseConnection *owner) {
    owner_ = owner;
    priority_tried_ = false;  // a new main loop, a new thread
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(rate), 2};
    pa_threaded_mainloop_lock(ml);
    st_ = pa_stream_new(ctx, "music box", &ss, nullptr);
    if (!st_) {
        pa_threaded_mainloop_unlock(ml);
        return false;
    }
    pa_stream_set_write_callback(st_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(st_, &PulseStream::on_underflow, this);
    pa_stream_set_state_callback(st_, &PulseStream::on_state, this);
    ladder_.connect(monotonic_ns());
    asked_us_.store(ladder_.asked_us());
    pa_buffer_attr a = buffer_attr(ladder_.asked_us(), ss);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING);
    int r = pa_stream_connect_playback(st_, nullptr, &a, flags, nullptr, nullptr);
    pa_threaded_mainloop_unlock(ml);
    if (r < 0) return false;
    return wait_for(ml, timeout_ms, [this] {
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

void PulseStream::close() {
    if (!st_) return;
    pa_stream_set_write_callback(st_, nullptr, nullptr);
    pa_stream_set_state_callback(st_, nullptr, nullptr);
    pa_stream_set_underflow_callback(st_, nullptr, nullptr);
    pa_stream_disconnect(st_);
    pa_stream_unref(st_);
    st_ = nullptr;
}

void PulseStream::on_state(pa_stream *s, void *self) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        static_cast<PulseStream *>(self)->owner_->lose();
}

void PulseStream::on_underflow(pa_stream *s, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    self->underflows_.fetch_add(1, std::memory_order_relaxed);
    if (self->ladder_.dry(monotonic_ns())) self->ask(s);
}

// Asks the server for the ladder's size; the grant is read back when it answers.
void PulseStream::ask(pa_stream *s) {
    asked_us_.store(ladder_.asked_us(), std::memory_order_relaxed);
    pa_buffer_attr a = buffer_attr(ladder_.asked_us(), *pa_stream_get_sample_spec(s));
    if (pa_operation *op = pa_stream_set_buffer_attr(s, &a, &PulseStream::on_granted, this))
        pa_operation_unref(op);
    else
        ladder_.unsent();
}

void PulseStream::on_granted(pa_stream *s, int success, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    const long long grant = success ? read_grant(s) : -1;
    if (grant >= 0) self->granted_us_.store(grant, std::memory_order_relaxed);
    if (self->ladder_.granted(grant, monotonic_ns())) self->ask(s);
}

// The mixing thread while connected: mixes exactly what the server asks
// for, straight into the server's buffer, so that nothing mixed waits on
// our side for a later request (a volume change leaves with the next one).
void PulseStream::on_write(pa_stream *s, size_t nbytes, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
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
    const size_t block = size_t(self->mixer_.block());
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
            self->mixer_.mix(out + 2 * done, int(k));
            done += k;
        }
        pa_stream_write(s, data, frames * 8, nullptr, 0, PA_SEEK_RELATIVE);
        self->mixer_.handed();
        nbytes -= frames * 8;
    }
    if (self->ladder_.calm(monotonic_ns())) self->ask(s);
    // The server's own figure when it has one; where it has none (it says
    // 0 or less, or has no timing yet) the granted length, the most the
    // server holds of ours.
    pa_usec_t lat = 0;
    int negative = 0;
    long long us = self->granted_us_.load(std::memory_order_relaxed);
    if (pa_stream_get_latency(s, &lat, &negative) == 0 && !negative && lat > 0) us = (long long)lat;
    self->latency_us_.store(us, std::memory_order_relaxed);
}

}  // namespace fmodex
