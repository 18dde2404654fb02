// output_nosound.cpp - the no-sound output: a thread of its own mixes one
// block per block period in real time and drops the result.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "internal.h"

namespace fmodex {

namespace {

class NoSoundOutput final : public Output {
public:
    FMOD_RESULT open(void *, int *) override { return FMOD_OK; }
    FMOD_RESULT start(Mixer *mixer) override {
        mixer_ = mixer;
        block_.reset(new float[size_t(mixer->block()) * 2]);
        thread_ = std::thread([this] { run(); });
        return FMOD_OK;
    }
    void stop() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    ~NoSoundOutput() override { stop(); }

private:
    // The mixing thread: paced by absolute deadlines, so the mean rate holds.
    void run() {
        pthread_setname_np(pthread_self(), "fmodex-mix");
        const long long period = 1000000000LL * mixer_->block() / mixer_->rate();  // ns
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_.load(std::memory_order_relaxed)) {
            mixer_->mix(block_.get());
            mixer_->handed();
            next.tv_nsec += period;
            while (next.tv_nsec >= 1000000000L) {
                next.tv_nsec -= 1000000000L;
                next.tv_sec += 1;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    Mixer *mixer_ = nullptr;
    std::unique_ptr<float[]> block_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

}  // namespace

std::unique_ptr<Output> make_nosound_output() { return std::make_unique<NoSoundOutput>(); }

}  // namespace fmodex
