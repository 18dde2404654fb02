// output_nosound.cpp - the no-sound output: a thread of its own mixes one
// block per block period in real time and drops the result.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "output.h"

namespace fmodex {

namespace {

class NoSoundOutput final : public Output {
public:
    FMOD_RESULT open(void *, int *) override { return FMOD_OK; }
    FMOD_RESULT start(MixFace mix) override {
        mixer_ = mix;
        block_.reset(new float[size_t(mix.block()) * 2]);
        thread_ = std::thread([this] { run(); });
        return FMOD_OK;
    }
    void stop() override {
        closing_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    ~NoSoundOutput() override { stop(); }

private:
    // The mixing thread, from start() to stop().
    void run() {
        pthread_setname_np(pthread_self(), "fmodex-mix");
        mix_in_real_time(mixer_, block_.get(),
                         [this] { return !closing_.load(std::memory_order_relaxed); });
    }

    MixFace mixer_;
    std::unique_ptr<float[]> block_;
    std::thread thread_;
    std::atomic<bool> closing_{false};  // stop() was called: the pacing ends
};

}  // namespace

std::unique_ptr<Output> make_nosound_output() {
    return std::make_unique<NoSoundOutput>();
}

}  // namespace fmodex
