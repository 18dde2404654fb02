// spsc.h - lock-free single-producer single-consumer containers: a ring of
// stereo frames (one per stream, float or 16-bit) and a fixed-size command queue.
//
// Ownership: exactly one thread pushes and exactly one thread pops at any
// moment.  The producer owns `head_`, the consumer owns `tail_`; each reads
// the other's index with acquire and publishes its own with release, so the
// data written before a publish is visible after the matching acquire.
// Each end's calls that move its index enter that end's ThreadRole (checked
// in debug builds: see thread_role.h); a ring's release_producer() and
// either container's release_consumer() hand an end to another thread.  The const queries
// (writable, readable) are not checked: a third thread may look.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "thread_role.h"

namespace fmodex {

// Interleaved stereo frames of samples of type T.  Capacity is a power of
// two in frames.
template <typename T>
class StereoRing {
public:
    // API thread, before either end is used.
    void allocate(size_t capacity_frames) {
        size_t cap = 1;
        while (cap < capacity_frames) cap <<= 1;
        data_.reset(new T[cap * 2]);  // not cleared: only written frames are read
        cap_ = cap;
        head_.store(0, std::memory_order_relaxed);
        tail_.store(0, std::memory_order_relaxed);
    }
    size_t capacity() const { return cap_; }
    size_t bytes() const { return cap_ * 2 * sizeof(T); }

    // Producer.  Frames that fit now.
    size_t writable() const {
        return cap_ -
               (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
    }
    // Producer.  Copies up to `frames` frames in; returns how many went in.
    size_t write(const T *src, size_t frames) {
        producer_.enter();
        uint64_t head = head_.load(std::memory_order_relaxed);
        size_t n = std::min(frames, writable());
        size_t at = head & (cap_ - 1);
        size_t first = std::min(n, cap_ - at);
        std::memcpy(&data_[at * 2], src, first * 2 * sizeof(T));
        std::memcpy(&data_[0], src + first * 2, (n - first) * 2 * sizeof(T));
        head_.store(head + n, std::memory_order_release);
        return n;
    }

    // Producer.  The contiguous free run at the head: *where, and its length in
    // frames; commit() then publishes what was put there.
    size_t write_span(T **where) {
        producer_.enter();
        uint64_t head = head_.load(std::memory_order_relaxed);
        size_t at = head & (cap_ - 1);
        *where = &data_[at * 2];
        return std::min(writable(), cap_ - at);
    }
    void commit(size_t frames) {
        producer_.enter();
        head_.store(head_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }

    // Frames ever taken out, read or dropped (any thread may look).
    uint64_t consumed() const { return tail_.load(std::memory_order_acquire); }

    // Consumer.  Frames ready now.
    size_t readable() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }
    // Consumer.  Copies up to `frames` frames out; returns how many came out.
    size_t read(T *dst, size_t frames) {
        consumer_.enter();
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        size_t n = std::min(frames, readable());
        size_t at = tail & (cap_ - 1);
        size_t first = std::min(n, cap_ - at);
        std::memcpy(dst, &data_[at * 2], first * 2 * sizeof(T));
        std::memcpy(dst + first * 2, &data_[0], (n - first) * 2 * sizeof(T));
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    // Consumer.  The contiguous ready run at the tail: *where, and its length
    // in frames (at most `frames`); consume() then hands it back to the producer.
    size_t read_span(const T **where, size_t frames) {
        consumer_.enter();
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        size_t at = tail & (cap_ - 1);
        *where = &data_[at * 2];
        return std::min(std::min(frames, readable()), cap_ - at);
    }
    void consume(size_t frames) {
        consumer_.enter();
        tail_.store(tail_.load(std::memory_order_relaxed) + frames, std::memory_order_release);
    }

    // Consumer.  Asks the caches for the ready frames from `ahead` past the
    // tail, at most `frames` of them, before they are read: the mixer reads
    // a few lines from each of dozens of rings a block, more runs than the
    // processor's own prefetcher follows, and each miss would stall it.
    void prefetch(size_t ahead, size_t frames) const noexcept {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const size_t ready = size_t(head_.load(std::memory_order_relaxed) - tail);
        if (ready <= ahead || frames == 0) return;
        frames = std::min(frames, ready - ahead);
        constexpr size_t kLine = 64 / (2 * sizeof(T));  // frames per cache line
        for (size_t f = 0; f < frames + kLine; f += kLine)
            __builtin_prefetch(&data_[((tail + ahead + std::min(f, frames - 1)) & (cap_ - 1)) * 2]);
    }

    // Consumer.  Drops up to `frames` frames; returns how many went.
    size_t skip(size_t frames) {
        consumer_.enter();
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        size_t n = std::min(frames, readable());
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

    // Hand an end over: its next call may come from another thread.
    void release_producer() noexcept { producer_.release(); }
    void release_consumer() noexcept { consumer_.release(); }

private:
    std::unique_ptr<T[]> data_;
    size_t cap_ = 0;                             // frames, a power of two
    alignas(64) std::atomic<uint64_t> head_{0};  // frames ever written (producer)
    alignas(64) std::atomic<uint64_t> tail_{0};  // frames ever read (consumer)
    [[no_unique_address]] ThreadRole producer_{"ring producer"};
    [[no_unique_address]] ThreadRole consumer_{"ring consumer"};
};

using FrameRing = StereoRing<float>;
using FrameRing16 = StereoRing<int16_t>;  // 16-bit frames as the file holds them

// Fixed-size queue of trivially copyable items; N a power of two.
template <typename T, size_t N>
class SpscQueue {
    static_assert((N & (N - 1)) == 0, "N must be a power of two");

public:
    // Producer.  False when full (nothing is written).
    bool push(const T &item) {
        producer_.enter();
        uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) == N) return false;
        items_[head & (N - 1)] = item;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }
    // Consumer.  False when empty.
    bool pop(T &item) {
        consumer_.enter();
        uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        item = items_[tail & (N - 1)];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Hand the consumer end over: its next call may come from another
    // thread.  The producer end stays on the thread that first pushed.
    void release_consumer() noexcept { consumer_.release(); }

private:
    T items_[N];
    alignas(64) std::atomic<uint64_t> head_{0};  // items ever pushed (producer)
    alignas(64) std::atomic<uint64_t> tail_{0};  // items ever popped (consumer)
    [[no_unique_address]] ThreadRole producer_{"queue producer"};
    [[no_unique_address]] ThreadRole consumer_{"queue consumer"};
};

}  // namespace fmodex
