// supervisor.cpp - the thread that keeps a sound-server output's connection
// (supervisor.h).
#include "supervisor.h"

#include <pthread.h>

#include <chrono>

#include "clock.h"
#include "output.h"

namespace fmodex {

namespace {

constexpr int kRetryPeriodMs = 500;  // between attempts while the server is away

}  // namespace

bool Supervisor::start(Link *link, MixFace mixer) {
    link_ = link;
    mixer_ = mixer;
    block_.reset(new float[size_t(mixer.block()) * 2]);
    connected_.store(true);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    running_ = pthread_create(&thread_, &attr, &Supervisor::run_thread, this) == 0;
    pthread_attr_destroy(&attr);
    if (!running_) connected_.store(false);
    return running_;
}

void *Supervisor::run_thread(void *self) {
    static_cast<Supervisor *>(self)->run();
    return nullptr;
}

void Supervisor::stop() {
    {
        std::lock_guard<std::mutex> g(wake_lock_);
        closing_ = true;
    }
    wake_.notify_all();
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
    connected_.store(false);
}

bool Supervisor::closing() {
    std::lock_guard<std::mutex> g(wake_lock_);
    return closing_;
}

// The supervisor checks `lost_` and starts waiting under wake_lock_, so
// taking the lock here means the wake is not missed.
void Supervisor::lose() {
    lost_.store(true);
    { std::lock_guard<std::mutex> g(wake_lock_); }
    wake_.notify_all();
}

void Supervisor::keep_mixing(int ms) {
    mixer_.hand_over();  // from the server's thread, which has stopped
    const long long end = monotonic_ns() + (long long)ms * 1000000LL;
    mix_in_real_time(mixer_, block_.get(), [&] { return monotonic_ns() < end && !closing(); });
    mixer_.hand_over();  // to the next server thread, or to this one again
}

void Supervisor::try_again(std::atomic<uint64_t> &count, int mix_ms) {
    keep_mixing(mix_ms);
    if (!closing() && link_->reconnect()) {
        count.fetch_add(1);
        connected_.store(true);
    } else {
        link_->tear_down();
    }
}

void Supervisor::run() {
    pthread_setname_np(pthread_self(), name_);
    std::unique_lock<std::mutex> g(wake_lock_);
    while (!closing_) {
        if (!connected_.load()) {
            // No server: the mix goes on, and every half second a new try.
            g.unlock();
            try_again(reconnects_, kRetryPeriodMs);
            g.lock();
            continue;
        }
        if (lost_.load()) {
            g.unlock();
            link_->tear_down();  // the server's thread has stopped for good
            connected_.store(false);
            g.lock();
            continue;
        }
        g.unlock();
        if (!link_->tend(monotonic_ns()) && !closing()) {
            // The server is there but stopped serving the stream: a new one
            // at once (the mix only handed over through this thread).
            link_->tear_down();
            connected_.store(false);
            try_again(restarts_, 0);
        }
        g.lock();
        // A lost server wakes it (lose()); the timeout is for the next tend.
        if (!closing_ && !lost_.load()) wake_.wait_for(g, std::chrono::milliseconds(tend_ms_));
    }
}

}  // namespace fmodex
