// click_pw.cpp - the reference clicks on PipeWire, as a native stream: the
// same clicks as bench_click (one sample at +0.9 and the next at -0.9, left
// channel only, every PERIOD_MS on average in the same pseudo-random
// pattern), each stamped with the graph's own clock instead of what
// pipewire-pulse reports, which strays by several ms from run to run:
//
//   bench_click_pw RATE SECONDS PERIOD_MS
//
// prints "click_ns=T" per click, then "clicks=N".  T is the time of the
// graph cycle whose buffer holds the click (pw_stream_get_time_n: the
// driver's CLOCK_MONOTONIC time of the cycle), plus the delay the stream
// reports to the sink, plus the click's place in the buffer: the moment the
// sink takes that frame.  The sink is PIPEWIRE_NODE's, or the default.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Clicks {
    pw_stream *stream = nullptr;
    int rate = 48000;
    int period = 12000;  // frames between clicks, on average
    int64_t total = 0;   // frames to play
    int64_t done = 0;    // frames played so far
    int64_t next_click = 0;
    uint32_t lcg = 1;
    std::mutex lock;  // the stamps, between the data thread and the main one
    std::vector<int64_t> stamps;
    std::atomic<bool> finished{false};
};

void process(void *p) {
    auto *c = static_cast<Clicks *>(p);
    pw_buffer *b = pw_stream_dequeue_buffer(c->stream);
    if (!b) return;
    spa_data &d = b->buffer->datas[0];
    if (!d.data) return;
    uint32_t frames = d.maxsize / 8;
    if (b->requested) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    auto *out = static_cast<float *>(d.data);
    std::fill(out, out + 2 * size_t(frames), 0.0f);
    // As bench_click: a click's two samples sit wholly in one buffer.
    if (c->next_click + 1 < c->done + frames) {
        const int at = int(std::max<int64_t>(0, c->next_click - c->done));
        out[2 * size_t(at)] = 0.9f;
        out[2 * size_t(at) + 2] = -0.9f;
        c->lcg = c->lcg * 1103515245u + 12345u;
        c->next_click = c->done + at + c->period * (600 + int64_t((c->lcg >> 16) % 801)) / 1000;
        pw_time t{};
        if (pw_stream_get_time_n(c->stream, &t, sizeof t) == 0 && t.now > 0) {
            const int64_t stamp = t.now + (t.delay + at) * 1000000000 / c->rate;
            std::lock_guard<std::mutex> g(c->lock);
            c->stamps.push_back(stamp);
        }
    }
    c->done += frames;
    if (c->done >= c->total) c->finished.store(true);
    d.chunk->offset = 0;
    d.chunk->stride = 8;
    d.chunk->size = frames * 8;
    pw_stream_queue_buffer(c->stream, b);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_click_pw RATE SECONDS PERIOD_MS\n");
        return 2;
    }
    Clicks c;
    c.rate = std::atoi(argv[1]);
    c.total = int64_t(std::atof(argv[2]) * c.rate);
    c.period = c.rate * std::atoi(argv[3]) / 1000;
    c.next_click = c.rate / 2;  // once the stream plays steadily
    pw_init(nullptr, nullptr);
    pw_thread_loop *loop = pw_thread_loop_new("bench-click", nullptr);
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.process = &process;
    const std::string latency = "256/" + std::to_string(c.rate);
    pw_properties *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_NODE_LATENCY, latency.c_str(),
                                             PW_KEY_APP_NAME, "bench click", nullptr);
    pw_thread_loop_lock(loop);
    // client-rt.conf: the data thread at real-time priority where the system allows.
    pw_context *context =
        pw_context_new(pw_thread_loop_get_loop(loop),
                       pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    spa_hook hook{};
    c.stream = core ? pw_stream_new(core, "reference clicks", props) : nullptr;
    if (c.stream) pw_stream_add_listener(c.stream, &hook, &events, &c);
    uint8_t pod[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, pod, sizeof pod);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(c.rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod *params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    const int r = c.stream ? pw_stream_connect(c.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                               pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT |
                                                               PW_STREAM_FLAG_MAP_BUFFERS |
                                                               PW_STREAM_FLAG_RT_PROCESS),
                                               params, 1)
                           : -1;
    pw_thread_loop_unlock(loop);
    if (r < 0 || pw_thread_loop_start(loop) < 0) {
        std::fprintf(stderr, "bench_click_pw: no stream\n");
        return 1;
    }
    size_t printed = 0;
    while (!c.finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> g(c.lock);
        for (; printed < c.stamps.size(); ++printed)
            std::printf("click_ns=%lld\n", (long long)c.stamps[printed]);
        std::fflush(stdout);
    }
    pw_thread_loop_stop(loop);
    pw_stream_destroy(c.stream);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    std::printf("clicks=%zu\n", printed);
    pw_deinit();
    return 0;
}
