// output_pulse.cpp - the sound-server output: a float stereo playback stream
// through libpulse's threaded main loop.  The Output calls (API thread) join
// the two pieces of output_pulse.h: the connection and its supervisor, and
// the stream and its buffer policy.
#include "output_pulse.h"
#include "output.h"

namespace fmodex {

namespace {

constexpr int kFirstConnectMs = 2000;  // bound on the wait at init

class PulseOutput final : public Output {
public:
    ~PulseOutput() override { stop(); }

    FMOD_RESULT open(void *, int *rate) override {
        return connection_.open(kFirstConnectMs, rate) ? FMOD_OK : FMOD_ERR_OUTPUT_INIT;
    }

    int window_frames(int rate) const override { return PulseStream::window_frames(rate); }

    FMOD_RESULT start(MixFace mixer) override {
        stream_.set_mixer(mixer);
        return connection_.start(kFirstConnectMs, mixer) ? FMOD_OK : FMOD_ERR_OUTPUT_INIT;
    }

    // A volume call since the last: the main loop mixes the queue again.
    void update() override { stream_.wake(); }

    // Mixing has stopped, and libpulse is gone, when it returns.
    void stop() override { connection_.close(); }

    void stats(FMODX_STATS *s) const override {
        const bool up = connection_.connected();
        s->latency_us = up ? stream_.latency_us() : -1;
        s->server_connected = up ? 1 : 0;
        s->server_underflows = stream_.underflows();
        s->reconnects = connection_.reconnects();
        s->buffer_us = up ? stream_.asked_us() : -1;
        s->buffer_granted_us = up ? stream_.granted_us() : -1;
    }

private:
    PulseStream stream_;
    PulseConnection connection_{stream_};  // after the stream it drives
};

}  // namespace

std::unique_ptr<Output> make_pulse_output() {
    return std::make_unique<PulseOutput>();
}

}  // namespace fmodex
