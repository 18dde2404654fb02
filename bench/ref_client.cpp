// ref_client.cpp - the minimal reference clients of the listening benchmarks:
// each plays the heard set's two sines (the beat, 443 Hz on the left, always;
// a keyed loop, 1 kHz on the right, toggled) through one way of feeding a
// sound server, in as few lines as that way allows, so our library's figures
// have a floor to be read against.
//
//   bench_ref KIND RATE SIZE            a window ("bench ref client") whose
//                                       every key press toggles the right
//                                       sine; prints "ready" once playing
//   bench_ref KIND RATE SIZE SECONDS    no window, both sines on for SECONDS,
//                                       then the process's CPU (key=value)
//
// KIND, and what SIZE is:
//   pulse-rewrite  libpulse, a queue of SIZE ms kept full; on each toggle the
//                  timing is refreshed, the frame being heard read
//                  (pa_stream_get_time) and the queue rewritten from 3 ms
//                  after it (a negative PA_SEEK_RELATIVE write)
//   pulse-append   libpulse, a SIZE ms latency asked (pacat's way), only ever
//                  appended to
//   pipewire       a pw_stream mixing in its process callback on the data
//                  thread (PW_STREAM_FLAG_RT_PROCESS), node.latency SIZE/RATE
//   pipewire-ramp  the same, its toggle a linear fade over 128 frames from
//                  the cycle's first frame instead of a step: a click-free
//                  toggle shaped as the library's volume ramp
//   sdl2           SDL2's audio callback with SIZE-frame buffers, on the
//                  driver SDL_AUDIODRIVER names (pipewire unless set)
//
// Float samples, stereo, at RATE (the server's: nothing resamples).  The
// sink: PULSE_SINK for libpulse, PIPEWIRE_NODE for the PipeWire clients,
// the server's default otherwise.  Each sample is a function of its frame
// number alone, so a rewritten stretch joins the old one with no step.
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"

namespace {

constexpr double kTone = 0.02;  // each sine's amplitude, as in the heard loops
constexpr int kBeatHz = 443;
constexpr int kKeyHz = 1000;
constexpr char kCaption[] = "bench ref client";
constexpr int kToggleRamp = 128;  // frames: the library's volume ramp

// The two sines, each exact in phase at any frame number.
class Tones {
public:
    explicit Tones(int rate) : rate_(rate) {}
    std::atomic<bool> right_on{false};

    void fill(float *out, int64_t first, int frames, bool right) const {
        for (int i = 0; i < frames; ++i) {
            const int64_t n = first + i;
            out[2 * i] = float(kTone * std::sin(phase(kBeatHz, n)));
            out[2 * i + 1] = right ? float(kTone * std::sin(phase(kKeyHz, n))) : 0.0f;
        }
    }

private:
    double phase(int hz, int64_t n) const {
        return 2.0 * M_PI * double((int64_t(hz) * n) % rate_) / double(rate_);
    }
    int rate_;
};

// One way of feeding the server.  toggle() is called from the main thread.
class Client {
public:
    explicit Client(int rate) : tones(rate), rate_(rate) {}
    virtual ~Client() = default;
    virtual bool start() = 0;
    virtual void toggle() { tones.right_on.store(!tones.right_on.load()); }
    Tones tones;

protected:
    int rate_;
};

// --- libpulse ---------------------------------------------------------------

class PulseClient : public Client {
public:
    PulseClient(int rate, int ms, bool rewrite) : Client(rate), ms_(ms), rewrite_(rewrite) {}
    ~PulseClient() override {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (ctx_) pa_context_unref(ctx_);
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    bool start() override {
        loop_ = pa_threaded_mainloop_new();
        const char *name = rewrite_ ? "bench pulse-rewrite" : "bench pulse-append";
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
        pa_context_set_state_callback(ctx_, &PulseClient::signal_cb, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        bool ok = wait_context();
        if (ok) ok = open_stream(name);
        pa_threaded_mainloop_unlock(loop_);
        return ok;
    }

    // The rewrite: what is queued beyond 3 ms after the frame being heard is
    // mixed again with the new state and written over the old.
    void toggle() override {
        pa_threaded_mainloop_lock(loop_);
        tones.right_on.store(!tones.right_on.load());
        if (rewrite_) {
            pa_operation *op =
                pa_stream_update_timing_info(stream_, &PulseClient::success_cb, this);
            while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
                pa_threaded_mainloop_wait(loop_);
            if (op) pa_operation_unref(op);
            pa_usec_t heard = 0;
            if (pa_stream_get_time(stream_, &heard) == 0) {
                const int64_t from = int64_t(heard) * rate_ / 1000000 + rate_ * 3 / 1000;
                if (from < written_) {
                    const int frames = int(written_ - from);
                    std::vector<float> buf(size_t(frames) * 2);
                    tones.fill(buf.data(), from, frames, tones.right_on.load());
                    pa_stream_write(stream_, buf.data(), buf.size() * sizeof(float), nullptr,
                                    -int64_t(frames) * 8, PA_SEEK_RELATIVE);
                }
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }

private:
    bool wait_context() {
        for (;;) {
            pa_context_state_t s = pa_context_get_state(ctx_);
            if (s == PA_CONTEXT_READY) return true;
            if (!PA_CONTEXT_IS_GOOD(s)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    bool open_stream(const char *name) {
        pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(rate_), 2};
        stream_ = pa_stream_new(ctx_, name, &ss, nullptr);
        pa_stream_set_state_callback(stream_, &PulseClient::stream_state_cb, this);
        pa_stream_set_write_callback(stream_, &PulseClient::write_cb, this);
        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(pa_usec_to_bytes(uint64_t(ms_) * 1000, &ss));
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        // The appending client asks its latency of the whole path, as pacat
        // --latency-msec does; the rewriting one keeps its queue whatever the
        // sink's latency and relies on the server's rewind.
        const int flags = PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                          (rewrite_ ? 0 : PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, nullptr, &attr, pa_stream_flags_t(flags), nullptr,
                                       nullptr) < 0)
            return false;
        for (;;) {
            pa_stream_state_t s = pa_stream_get_state(stream_);
            if (s == PA_STREAM_READY) return true;
            if (!PA_STREAM_IS_GOOD(s)) return false;
            pa_threaded_mainloop_wait(loop_);
        }
    }

    static void signal_cb(pa_context *, void *self) {
        pa_threaded_mainloop_signal(static_cast<PulseClient *>(self)->loop_, 0);
    }
    static void stream_state_cb(pa_stream *, void *self) {
        pa_threaded_mainloop_signal(static_cast<PulseClient *>(self)->loop_, 0);
    }
    static void success_cb(pa_stream *, int, void *self) {
        pa_threaded_mainloop_signal(static_cast<PulseClient *>(self)->loop_, 0);
    }
    static void write_cb(pa_stream *s, size_t bytes, void *p) {
        auto *self = static_cast<PulseClient *>(p);
        const int frames = int(bytes / 8);
        if (frames <= 0) return;
        self->buf_.resize(size_t(frames) * 2);
        self->tones.fill(self->buf_.data(), self->written_, frames, self->tones.right_on.load());
        pa_stream_write(s, self->buf_.data(), size_t(frames) * 8, nullptr, 0, PA_SEEK_RELATIVE);
        self->written_ += frames;
    }

    int ms_;
    bool rewrite_;
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *ctx_ = nullptr;
    pa_stream *stream_ = nullptr;
    int64_t written_ = 0;  // frames written: the stream's write index
    std::vector<float> buf_;
};

// --- PipeWire ---------------------------------------------------------------

class PipeWireClient : public Client {
public:
    PipeWireClient(int rate, int frames, int ramp) : Client(rate), frames_(frames), ramp_(ramp) {}
    ~PipeWireClient() override {
        if (loop_) pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        if (context_) pw_context_destroy(context_);
        if (loop_) pw_thread_loop_destroy(loop_);
        pw_deinit();
    }

    bool start() override {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("bench-pw", nullptr);
        if (!loop_) return false;
        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.process = &PipeWireClient::process;
        const std::string latency = std::to_string(frames_) + "/" + std::to_string(rate_);
        pw_properties *props =
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                              PW_KEY_MEDIA_ROLE, "Music", PW_KEY_NODE_LATENCY, latency.c_str(),
                              PW_KEY_APP_NAME, "bench pipewire", nullptr);
        pw_thread_loop_lock(loop_);
        // client-rt.conf, as SDL2 and other players have it: its data
        // thread runs at real-time priority where the system allows.
        context_ =
            pw_context_new(pw_thread_loop_get_loop(loop_),
                           pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        core_ = context_ ? pw_context_connect(context_, nullptr, 0) : nullptr;
        stream_ = core_ ? pw_stream_new(core_, "bench pipewire", props) : nullptr;
        if (stream_) pw_stream_add_listener(stream_, &hook_, &events_, this);
        uint8_t pod[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, pod, sizeof pod);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = uint32_t(rate_);
        info.channels = 2;
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod *params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const int r = stream_ ? pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                                  pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                                                  PW_STREAM_FLAG_MAP_BUFFERS |
                                                                  PW_STREAM_FLAG_RT_PROCESS),
                                                  params, 1)
                              : -1;
        pw_thread_loop_unlock(loop_);
        if (r < 0 || pw_thread_loop_start(loop_) < 0) return false;
        // Playing once the first cycle has asked for frames.
        for (int i = 0; i < 500 && written_.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return written_.load() > 0;
    }

private:
    static void process(void *p) {
        auto *self = static_cast<PipeWireClient *>(p);
        pw_buffer *b = pw_stream_dequeue_buffer(self->stream_);
        if (!b) return;
        spa_data &d = b->buffer->datas[0];
        if (!d.data) return;
        uint32_t frames = d.maxsize / 8;
        if (b->requested) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
        const int64_t first = self->written_.load(std::memory_order_relaxed);
        auto *out = static_cast<float *>(d.data);
        const bool on = self->tones.right_on.load(std::memory_order_relaxed);
        if (self->ramp_ == 0) {
            self->tones.fill(out, first, int(frames), on);
        } else {
            // The right sine at full level, then its gain moved towards the
            // toggle's by 1/ramp a frame.
            self->tones.fill(out, first, int(frames), true);
            const float target = on ? 1.0f : 0.0f, step = 1.0f / float(self->ramp_);
            for (uint32_t i = 0; i < frames; ++i) {
                float &g = self->gain_;
                g = g < target ? std::min(target, g + step) : std::max(target, g - step);
                out[2 * i + 1] *= g;
            }
        }
        self->written_.store(first + frames, std::memory_order_relaxed);
        d.chunk->offset = 0;
        d.chunk->stride = 8;
        d.chunk->size = frames * 8;
        pw_stream_queue_buffer(self->stream_, b);
    }

    int frames_;
    int ramp_;           // frames of the toggle's fade; 0: a step
    float gain_ = 0.0f;  // the right sine's, on the data thread
    pw_thread_loop *loop_ = nullptr;
    pw_context *context_ = nullptr;
    pw_core *core_ = nullptr;
    pw_stream *stream_ = nullptr;
    spa_hook hook_{};
    pw_stream_events events_{};
    std::atomic<int64_t> written_{0};
};

// --- SDL2 -------------------------------------------------------------------

class Sdl2Client : public Client {
public:
    Sdl2Client(int rate, int frames) : Client(rate), frames_(frames) {}
    ~Sdl2Client() override {
        if (dev_) SDL_CloseAudioDevice(dev_);
        SDL_Quit();
    }

    bool start() override {
        setenv("SDL_AUDIODRIVER", "pipewire", 0);
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            std::fprintf(stderr, "SDL_Init: %s\n", SDL_GetError());
            return false;
        }
        SDL_AudioSpec want{}, have{};
        want.freq = rate_;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = Uint16(frames_);
        want.callback = &Sdl2Client::callback;
        want.userdata = this;
        dev_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
        if (!dev_) {
            std::fprintf(stderr, "SDL_OpenAudioDevice: %s\n", SDL_GetError());
            return false;
        }
        std::fprintf(stderr, "sdl2: driver %s, %d frames\n", SDL_GetCurrentAudioDriver(),
                     have.samples);
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }

private:
    static void callback(void *p, Uint8 *stream, int len) {
        auto *self = static_cast<Sdl2Client *>(p);
        const int frames = len / 8;
        self->tones.fill(reinterpret_cast<float *>(stream), self->written_, frames,
                         self->tones.right_on.load(std::memory_order_relaxed));
        self->written_ += frames;
    }

    int frames_;
    SDL_AudioDeviceID dev_ = 0;
    int64_t written_ = 0;
};

// --- the process's CPU ------------------------------------------------------

// Both sines for `seconds`; prints the CPU of every thread of the process
// (the main thread only sleeps) and the wake-ups of the busiest.
int play(Client &c, double seconds) {
    c.tones.right_on.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<bench::ThreadTime> before = bench::thread_times();
    const int64_t t0 = bench::now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
    const std::vector<bench::ThreadTime> after = bench::thread_times();
    const double wall = double(bench::now_ns() - t0) / 1e9;
    int64_t total = 0, busiest = 0;
    long long busiest_wakes = 0;
    std::string per;
    for (const bench::ThreadTime &a : after) {
        bench::ThreadTime b{a.tid, a.name, 0, 0};
        for (const bench::ThreadTime &x : before)
            if (x.tid == a.tid) b = x;
        const int64_t ns = a.cpu_ns - b.cpu_ns;
        total += ns;
        if (ns > busiest) busiest = ns, busiest_wakes = a.wakeups - b.wakeups;
        char buf[96];
        std::snprintf(buf, sizeof buf, "%s%s:%.3f%%", per.empty() ? "" : ",", a.name.c_str(),
                      100.0 * double(ns) / 1e9 / wall);
        per += buf;
    }
    std::printf("wall_s=%.3f\ncpu_percent=%.4f\nthreads=%s\nwakeups_per_s=%.0f\n", wall,
                100.0 * double(total) / 1e9 / wall, per.c_str(), double(busiest_wakes) / wall);
    return 0;
}

// A window whose every key press toggles the right sine, until it is closed
// or the process is stopped.
int window(Client &c) {
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "bench_ref: no display\n");
        return 1;
    }
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 240, 0, 0, 0);
    XStoreName(dpy, w, kCaption);
    XSelectInput(dpy, w, KeyPressMask);
    Atom close = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dpy, w, &close, 1);
    XMapWindow(dpy, w);
    XFlush(dpy);
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == KeyPress) c.toggle();
        if (e.type == ClientMessage && Atom(e.xclient.data.l[0]) == close) break;
    }
    XCloseDisplay(dpy);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(
            stderr,
            "usage: bench_ref pulse-rewrite|pulse-append|pipewire|pipewire-ramp|sdl2 RATE SIZE "
            "[SECONDS]\n");
        return 2;
    }
    const std::string kind = argv[1];
    const int rate = std::atoi(argv[2]), size = std::atoi(argv[3]);
    std::unique_ptr<Client> c;
    if (kind == "pulse-rewrite" || kind == "pulse-append")
        c = std::make_unique<PulseClient>(rate, size, kind == "pulse-rewrite");
    else if (kind == "pipewire" || kind == "pipewire-ramp")
        c = std::make_unique<PipeWireClient>(rate, size, kind == "pipewire" ? 0 : kToggleRamp);
    else if (kind == "sdl2")
        c = std::make_unique<Sdl2Client>(rate, size);
    if (!c) {
        std::fprintf(stderr, "bench_ref: unknown kind %s\n", kind.c_str());
        return 2;
    }
    if (!c->start()) {
        std::fprintf(stderr, "bench_ref: %s did not start\n", kind.c_str());
        return 1;
    }
    return argc == 5 ? play(*c, std::atof(argv[4])) : window(*c);
}
