// output_desktop.cpp - type 13, the desktop's sound server: PipeWire natively
// where a PipeWire daemon answers, else libpulse (PulseAudio, or
// pipewire-pulse where only that answers).  The choice is made once, at
// open(); every later call goes to the output chosen.  API thread.
//
// FMODEX_OUTPUT=pipewire or =pulse takes that one alone (and fails as it
// fails), for tests and for a user whose PipeWire misbehaves; any other
// value is the choice above.
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace fmodex {

namespace {

class DesktopOutput final : public Output {
public:
    FMOD_RESULT open(void *extradriverdata, int *rate) override {
        const char *force = std::getenv("FMODEX_OUTPUT");
        const bool only_pipewire = force && std::strcmp(force, "pipewire") == 0;
        const bool only_pulse = force && std::strcmp(force, "pulse") == 0;
        const bool pipewire = !only_pulse, pulse = !only_pipewire;
        if (pipewire) {
            chosen_ = make_pipewire_output();
            int r = *rate;
            if (chosen_->open(extradriverdata, &r) == FMOD_OK) {
                *rate = r;
                return FMOD_OK;
            }
        }
        if (pulse) {
            chosen_ = make_pulse_output();
            if (chosen_->open(extradriverdata, rate) == FMOD_OK) return FMOD_OK;
        }
        chosen_.reset();
        return FMOD_ERR_OUTPUT_INIT;
    }
    int window_frames(int rate) const override { return chosen_->window_frames(rate); }
    FMOD_RESULT start(MixFace mix) override { return chosen_->start(mix); }
    void update() override { chosen_->update(); }
    void stop() override {
        if (chosen_) chosen_->stop();
    }
    void stats(FMODX_STATS *s) const override {
        if (chosen_)
            chosen_->stats(s);
        else
            Output::stats(s);
    }

private:
    std::unique_ptr<Output> chosen_;
};

}  // namespace

std::unique_ptr<Output> make_desktop_output() {
    return std::make_unique<DesktopOutput>();
}

}  // namespace fmodex
