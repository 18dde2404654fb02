// click.cpp - the reference clicks that give a recording of the sink its time
// base.  Plays silence on the default sink of the server in PULSE_SERVER, with
// a click (one sample at +0.9 and the next at -0.9, left channel only) every
// PERIOD_MS on average (0.6 to 1.4 times it, in a fixed pseudo-random pattern, so a train
// of clicks in a recording pairs with the times in one way only), and prints for each click the
// CLOCK_MONOTONIC time at which the server says it is played:
//
//   bench_click RATE SECONDS PERIOD_MS LATENCY_MS
//
// prints "click_ns=T" per click, then "clicks=N".  The time is taken right
// after the write that holds the click, plus the latency libpulse reports at
// that moment (until the last frame written is played), less the frames
// written after the click.  Run beside a program under test, a recording of
// the sink's monitor maps its frames to the clock through these clicks, so the
// recording path's own delay drops out.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_click RATE SECONDS PERIOD_MS LATENCY_MS\n");
        return 2;
    }
    const int rate = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const int period = rate * std::atoi(argv[3]) / 1000;  // frames between clicks
    const int chunk = rate / 400;                         // 2.5 ms per write
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(rate), 2};
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(uint64_t(std::atoi(argv[4])) * 1000, &ss));
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(pa_usec_to_bytes(2500, &ss));
    attr.fragsize = uint32_t(-1);
    int err = 0;
    pa_simple *s = pa_simple_new(nullptr, "bench click", PA_STREAM_PLAYBACK, nullptr,
                                 "reference clicks", &ss, nullptr, &attr, &err);
    if (!s) {
        std::fprintf(stderr, "bench_click: %s\n", pa_strerror(err));
        return 1;
    }
    std::vector<float> buf(size_t(chunk) * 2);
    const int64_t total = int64_t(seconds * rate);
    // The first click after half a second, once the stream plays steadily.
    int64_t next_click = rate / 2, clicks = 0;
    uint32_t lcg = 1;  // the intervals' pseudo-random pattern
    for (int64_t done = 0; done < total; done += chunk) {
        std::fill(buf.begin(), buf.end(), 0.0f);
        // The click's two samples sit wholly inside one chunk: one that would
        // straddle two waits for the next.
        int at = -1;
        if (next_click + 1 < done + chunk) {
            at = int(std::max<int64_t>(0, next_click - done));
            buf[2 * size_t(at)] = 0.9f;
            buf[2 * size_t(at) + 2] = -0.9f;
            lcg = lcg * 1103515245u + 12345u;
            next_click = done + at + period * (600 + int64_t((lcg >> 16) % 801)) / 1000;
        }
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &err) < 0) {
            std::fprintf(stderr, "bench_click: %s\n", pa_strerror(err));
            return 1;
        }
        if (at < 0) continue;
        const int64_t written = bench::now_ns();
        const pa_usec_t latency = pa_simple_get_latency(s, &err);
        if (latency == pa_usec_t(-1)) continue;
        const int64_t played =
            written + int64_t(latency) * 1000 - int64_t(chunk - at) * 1000000000 / rate;
        std::printf("click_ns=%lld\n", (long long)played);
        std::fflush(stdout);
        ++clicks;
    }
    pa_simple_drain(s, &err);
    pa_simple_free(s);
    std::printf("clicks=%lld\n", (long long)clicks);
    return 0;
}
