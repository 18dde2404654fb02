// pulse_stream.cpp - the sound-server output's playback stream: a float
// stereo stream whose write callback, on libpulse's main loop thread, is the
// mixing thread while the server is there; the buffer policy (the size asked
// for, BufferLadder, the grants read back, the latency reported); and, where
// the server takes them, the rewrites of the queue after a volume call.
//
// Who owns what:
//   the connecting thread  connect(): the API thread at start, the supervisor
//                          at a reconnection, before any callback runs.
//   the main loop thread   every callback, the ladders, the rewrite buffer,
//                          `priority_tried_`, `timing_op_`; it writes the
//                          figures (atomics).
//   the API thread         wake() (`woken_calls_`); reads the figures.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "output_pulse.h"
#include "realtime.h"

namespace fmodex {

namespace {

// A rewrite starts this long after the frame being heard: the time its
// write takes to reach the server and the sink to rewind to it, under
// every-core load (bench/README.md).
constexpr int kMarginUs = 3000;
// What the sink may hold beyond the queue asked (the rendered part a rewind
// takes back), for the window the mixer keeps.
constexpr int kWindowSlackUs = 60000;

// The buffer asked for `latency_us`.  Appending: requests of 3/16 of it, so
// that a change leaves soon.  Rewriting: a change does not wait for a
// request, so requests of a quarter, about 48 a second at 90 ms; not half,
// which pulls the first request after a loop starts from a ring the
// streaming thread has not filled yet.
pa_buffer_attr buffer_attr(int latency_us, bool rewriting, const pa_sample_spec &ss) {
    pa_buffer_attr a;
    a.maxlength = uint32_t(-1);
    a.tlength = uint32_t(pa_usec_to_bytes(pa_usec_t(latency_us), &ss));
    a.prebuf = uint32_t(-1);
    const pa_usec_t req = rewriting ? pa_usec_t(latency_us) / 4 : pa_usec_t(latency_us) * 3 / 16;
    a.minreq = uint32_t(pa_usec_to_bytes(req, &ss));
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

PulseStream::PulseStream() : wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PulseStream::~PulseStream() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

int PulseStream::window_frames(int rate) {
    const long long us =
        (long long)BufferLadder::kUs[BufferLadder::kRungs - 1] * kLongScale + kWindowSlackUs;
    return int(us * rate / 1000000);
}

void PulseStream::set_mixer(MixFace mixer) {
    mixer_ = mixer;
    again_frames_ = std::max(mixer.window(), window_frames(mixer.rate()));
    again_.reset(new float[size_t(again_frames_) * 2]);
    woken_calls_ = mixer.volume_calls();
}

bool PulseStream::connect(pa_threaded_mainloop *ml, pa_context *ctx, int rate, int timeout_ms,
                          PulseConnection *owner, bool rewrite) {
    owner_ = owner;
    priority_tried_ = false;  // a new main loop, a new thread
    rewriting_ = rewrite && wake_fd_ >= 0;
    ladder_ = rewriting_ ? &rewrite_ladder_ : &append_ladder_;
    rate_ = rate;
    margin_frames_ = int((long long)kMarginUs * rate / 1000000);
    rewrite_calls_ = mixer_.volume_calls();
    last_request_ns_.store(monotonic_ns());
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(rate), 2};
    pa_threaded_mainloop_lock(ml);
    api_ = pa_threaded_mainloop_get_api(ml);
    st_ = pa_stream_new(ctx, "music box", &ss, nullptr);
    if (!st_) {
        pa_threaded_mainloop_unlock(ml);
        return false;
    }
    if (rewriting_)
        wake_event_ = api_->io_new(api_, wake_fd_, PA_IO_EVENT_INPUT, &PulseStream::on_wake, this);
    pa_stream_set_write_callback(st_, &PulseStream::on_write, this);
    pa_stream_set_underflow_callback(st_, &PulseStream::on_underflow, this);
    pa_stream_set_state_callback(st_, &PulseStream::on_state, this);
    pa_stream_set_buffer_attr_callback(st_, &PulseStream::on_attr_changed, this);
    ladder_->connect(monotonic_ns());
    asked_us_.store(ladder_->asked_us());
    pa_buffer_attr a = buffer_attr(ladder_->asked_us(), rewriting_, ss);
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING);
    int r = pa_stream_connect_playback(st_, nullptr, &a, flags, nullptr, nullptr);
    pa_threaded_mainloop_unlock(ml);
    if (r < 0) return false;
    return wait_for(ml, timeout_ms, [this] {
        pa_stream_state_t s = pa_stream_get_state(st_);
        if (s == PA_STREAM_READY) {
            granted_us_.store(read_grant(st_));
            own_grant_us_ = granted_us_.load();
            server_set_us_ = 0;
            ladder_->connected(granted_us_.load());
            return 1;
        }
        if (!PA_STREAM_IS_GOOD(s)) return -1;
        return 0;
    });
}

void PulseStream::close() {
    if (timing_op_) {
        pa_operation_cancel(timing_op_);
        pa_operation_unref(timing_op_);
        timing_op_ = nullptr;
    }
    if (wake_event_) {
        api_->io_free(wake_event_);
        wake_event_ = nullptr;
    }
    if (!st_) return;
    pa_stream_set_write_callback(st_, nullptr, nullptr);
    pa_stream_set_state_callback(st_, nullptr, nullptr);
    pa_stream_set_underflow_callback(st_, nullptr, nullptr);
    pa_stream_set_buffer_attr_callback(st_, nullptr, nullptr);
    pa_stream_disconnect(st_);
    pa_stream_unref(st_);
    st_ = nullptr;
}

void PulseStream::wake() {
    const uint64_t calls = mixer_.volume_calls();
    if (calls == woken_calls_) return;
    woken_calls_ = calls;
    const uint64_t one = 1;
    // A full counter (it never is: the main loop reads it) would only mean
    // a wake already pending.
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

bool PulseStream::starved(long long now_ns) const {
    const long long granted = std::max(0LL, granted_us_.load(std::memory_order_relaxed));
    const long long limit = 300000000LL + 4 * granted * 1000;
    return now_ns - last_request_ns_.load(std::memory_order_relaxed) > limit;
}

void PulseStream::on_state(pa_stream *s, void *self) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        static_cast<PulseStream *>(self)->owner_->lose();
}

void PulseStream::on_underflow(pa_stream *s, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    self->underflows_.fetch_add(1, std::memory_order_relaxed);
    if (self->ladder_->dry(monotonic_ns())) self->ask(s);
}

// Asks the server for the ladder's size; the grant is read back when it answers.
void PulseStream::ask(pa_stream *s) {
    asked_us_.store(ladder_->asked_us(), std::memory_order_relaxed);
    if (server_set_us_ > 0 && ladder_->asked_us() <= server_set_us_) {
        ladder_->unsent();  // the server's own length holds (on_attr_changed)
        return;
    }
    pa_buffer_attr a = buffer_attr(ladder_->asked_us(), rewriting_, *pa_stream_get_sample_spec(s));
    if (pa_operation *op = pa_stream_set_buffer_attr(s, &a, &PulseStream::on_granted, this))
        pa_operation_unref(op);
    else
        ladder_->unsent();
}

void PulseStream::on_granted(pa_stream *s, int success, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    const long long grant = success ? read_grant(s) : -1;
    if (grant >= 0) self->granted_us_.store(grant, std::memory_order_relaxed);
    if (grant >= 0) self->own_grant_us_ = grant;
    if (self->ladder_->granted(grant, monotonic_ns())) self->ask(s);
}

// The server changed the buffer by itself: pipewire-pulse does when its
// quantum changes, to the length the new quantum needs.  A length above our
// own grant holds: no request of ours for that length or less goes out
// while it does (one would leave a buffer the server's cycles can no longer
// fill, and it stops asking for data); a request for more, after the server
// ran dry, does.  A length back at or below our grant lets the ladder's
// request go out again.
void PulseStream::on_attr_changed(pa_stream *s, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    const long long grant = read_grant(s);
    if (grant < 0) return;
    self->granted_us_.store(grant, std::memory_order_relaxed);
    if (grant > self->own_grant_us_) {
        self->server_set_us_ = grant;
        return;
    }
    const bool held = self->server_set_us_ > 0;
    self->server_set_us_ = 0;
    self->own_grant_us_ = grant;
    if (held) self->ask(s);
}

// The API thread's wake: a volume call.  The frame being heard comes from
// libpulse's timing, kept fresh by the server's own updates and carried on
// by the clock between them: asking the server first cost a round trip
// through its main thread, which a busy machine made tens of ms now and then
// (key to sound heard under every-core load, 95th percentile: 53 ms with the
// round trip, 5.7 ms without, in two runs on a shared machine at load
// averages of 35 and 15).  Only with no timing yet is it asked for, and
// the rewrite waits for it; calls that come meanwhile join it or the next.
void PulseStream::on_wake(pa_mainloop_api *, pa_io_event *, int fd, pa_io_event_flags_t,
                          void *selfp) {
    uint64_t n = 0;
    (void)!::read(fd, &n, sizeof n);
    auto *self = static_cast<PulseStream *>(selfp);
    if (self->st_ && !self->timing_op_ && pa_stream_get_state(self->st_) == PA_STREAM_READY &&
        self->rewrite(self->st_))
        return;
    self->ask_timing();
}

void PulseStream::ask_timing() {
    if (!st_ || timing_op_ || pa_stream_get_state(st_) != PA_STREAM_READY) return;
    timing_op_ = pa_stream_update_timing_info(st_, &PulseStream::on_timing, this);
}

void PulseStream::on_timing(pa_stream *s, int success, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    if (self->timing_op_) {
        pa_operation_unref(self->timing_op_);
        self->timing_op_ = nullptr;
    }
    if (!success) return;
    self->rewrite(s);
    // A call after the rewrite took its calls: once more.
    if (self->mixer_.volume_calls() != self->rewrite_calls_) self->ask_timing();
}

// Mixes the queue again from the frame being heard plus the margin, and
// writes it over the old frames: the stream's write index stands for
// mixed(), so the rewritten frames go the same number of bytes behind it.
bool PulseStream::rewrite(pa_stream *s) {
    rewrite_calls_ = mixer_.volume_calls();
    pa_usec_t queued_us = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &queued_us, &negative) < 0) return false;
    if (negative) return true;  // the server ran dry: nothing queued to mix again
    const uint64_t mixed = mixer_.mixed();
    const uint64_t queued = uint64_t(queued_us) * uint64_t(rate_) / 1000000u;
    if (queued <= uint64_t(margin_frames_) || queued > mixed) return true;
    const uint64_t from = mixed - queued + uint64_t(margin_frames_);
    uint64_t start = from;
    const int n = mixer_.rewrite(from, again_.get(), again_frames_, &start);
    if (n <= 0) return true;
    const int64_t bytes = int64_t(n) * 8;
    if (pa_stream_write(s, again_.get(), size_t(bytes), nullptr, -bytes, PA_SEEK_RELATIVE) < 0)
        return true;
    mixer_.delivered();
    rewrites_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The mixing thread while connected: mixes exactly what the server asks
// for, straight into the server's buffer, so that nothing mixed waits on
// our side for a later request.
void PulseStream::on_write(pa_stream *s, size_t nbytes, void *selfp) {
    auto *self = static_cast<PulseStream *>(selfp);
    self->last_request_ns_.store(monotonic_ns(), std::memory_order_relaxed);
    if (!self->priority_tried_) {
        self->priority_tried_ = true;
        pthread_setname_np(pthread_self(), "fmodex-mix");
        make_real_time(RealTimeRole::kMixing);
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
        self->mixer_.delivered();
        nbytes -= frames * 8;
    }
    if (self->ladder_->calm(monotonic_ns())) self->ask(s);
    self->note_latency(s);
}

// The server's own figure when it has one; where it has none (it says 0 or
// less, or has no timing yet) the granted length, the most the server holds
// of ours.
void PulseStream::note_latency(pa_stream *s) {
    pa_usec_t lat = 0;
    int negative = 0;
    long long us = granted_us_.load(std::memory_order_relaxed);
    if (pa_stream_get_latency(s, &lat, &negative) == 0 && !negative && lat > 0) us = (long long)lat;
    latency_us_.store(us, std::memory_order_relaxed);
}

}  // namespace fmodex
