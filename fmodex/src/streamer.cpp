// streamer.cpp - the streaming thread, `run_streamer`, and its readers: the
// streaming side of a real-time system.  One scheduling thread that never
// touches a file, and a small pool of readers that top the rings up.  A read
// that stalls (a network share, a sleeping disk, a file system that does not
// answer) holds up one reader and its own stream only: the other readers go
// on with the rest, a reader stuck for long is replaced up to a bound, and
// closing leaves a stuck reader to its read.  Reads that are slow without
// stalling (a slow share) get more readers at once, as many as the time the
// refills take keeps busy.
//
// Who owns what:
//   the streaming thread   `run_streamer`, started by Streamer::start only:
//                          finds the rings that need topping up and queues
//                          them; starts readers.  Joined at close.
//   a reader               `run_reader`: takes a queued stream and refills it,
//                          as its ring's producer until the refill is done.
//                          It touches only the pool and the stream it took, so
//                          that it may outlive its system: the pool is shared
//                          with it, and a stream it still reads at close is
//                          handed over to it to free.
//   pool->lock             guards the pool and every stream's `claimed`,
//                          `orphaned` and `read_since_ns`.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "clock.h"
#include "realtime.h"
#include "registry.h"
#include "stream.h"
#include "streamer.h"

namespace fmodex {

// Shared by a system and its reader threads, so that a reader held up in a
// stalled read may outlive the system's close: it touches only this and the
// stream it took.
struct ReaderPool {
    std::mutex lock;
    std::condition_variable work;   // a stream was queued, or closing
    std::condition_variable gone;   // a reader ended
    std::deque<Stream *> queue;     // claimed streams waiting for a reader
    std::vector<Stream *> reading;  // streams a reader is refilling now
    int readers = 0;                // reader threads running
    bool closing = false;           // the system is closing: take no more
    // How many readers are busy at once, on average: the time the refills
    // took, summed as they end, over the time they were summed in.  Readers
    // not held up are kept this many times kBusyMargin, and kReaders more.
    long long busy_ns = 0;  // refill time summed since `busy_since_ns`
    long long busy_since_ns = 0;
    double busy = 0;  // readers busy at once, a running mean
    int aim = 2;      // readers not held up to keep
};

namespace {

constexpr int kReaders = 2;      // readers not stuck, the pool's aim when reads are quick
constexpr int kMaxReaders = 24;  // readers at most, stuck ones included
// Readers kept per reader busy on average: on a share whose every read is
// 30 ms late, 36 loops keep two readers busy or more, and a queue that waits
// for a reader waits on top of the reads.
constexpr double kBusyMargin = 2.0;
constexpr long long kBusyWindowNs = 200000000;  // the busy figure's stretch (200 ms)
// A refill this old holds its reader up (50 ms): a ring queued at half has
// about 290 ms left or more, and a local read, even a disk seek, takes a few.
constexpr long long kStuckNs = 50000000;
constexpr long long kPassNs = 40000000;  // between passes when no refill is under way (40 ms)
// The same while every read is quick, none is under way at the pass and no
// ring ran low (80 ms): a ring is then queued with a quarter of a second or
// more left and refilled within a millisecond, and each pass wakes the
// streaming thread and a reader.  A ring that ran low (new, or catching up
// after a stall: the mixer drops the frames it missed as they come) brings
// the next pass at kPassNs.
constexpr long long kQuickPassNs = 80000000;
constexpr auto kCloseWait = std::chrono::milliseconds(500);  // for readers to leave, at most

// Pool lock held.  Readers whose refill has lasted kStuckNs or more; and in
// *next_ns, when the next of the others will count as held up (ns from now).
int stuck(const ReaderPool &pool, long long now, long long *next_ns = nullptr) {
    int n = 0;
    for (const Stream *st : pool.reading) {
        const long long age = now - st->read_since_ns;
        if (age >= kStuckNs)
            ++n;
        else if (next_ns)
            *next_ns = std::min(*next_ns, kStuckNs - age);
    }
    return n;
}

// A reader: refills queued streams until the pool stops, or until it has come
// back from a stalled read to find that others have taken its place.
void run_reader(std::shared_ptr<ReaderPool> pool) {
    pthread_setname_np(pthread_self(), "fmodex-read");
    make_real_time(RealTimeRole::kStreaming);
    std::unique_lock<std::mutex> g(pool->lock);
    for (;;) {
        pool->work.wait(g, [&] { return pool->closing || !pool->queue.empty(); });
        if (pool->closing) break;
        Stream *st = pool->queue.front();
        pool->queue.pop_front();
        const long long began = monotonic_ns();
        st->read_since_ns = began;
        pool->reading.push_back(st);
        g.unlock();
        st->refill(SIZE_MAX);
        st->release_producer();  // the next refill may be another reader's
        g.lock();
        // A stall is counted as held up while it lasts, not as work after it.
        pool->busy_ns += std::min(monotonic_ns() - began, kStuckNs);
        pool->reading.erase(std::find(pool->reading.begin(), pool->reading.end(), st));
        st->read_since_ns = 0;
        st->claimed = false;
        if (st->orphaned) {  // its system closed meanwhile, and left it to us
            g.unlock();
            delete st;
            g.lock();
        }
        if (pool->readers - stuck(*pool, monotonic_ns()) > pool->aim) break;
    }
    pool->readers--;
    pool->gone.notify_all();
}

// Pool lock held.  Once a stretch of kBusyWindowNs is over, how many readers
// the refills kept busy in it, and from that how many readers to keep: more
// at once when reads grow slow, back down (slowly) when they are quick again.
void update_aim(ReaderPool &pool, long long now) {
    if (pool.busy_since_ns == 0) pool.busy_since_ns = now;
    const long long span = now - pool.busy_since_ns;
    if (span < kBusyWindowNs) return;
    const double busy = double(pool.busy_ns) / double(span);
    pool.busy = busy > pool.busy ? busy : pool.busy * 0.75 + busy * 0.25;
    pool.busy_ns = 0;
    pool.busy_since_ns = now;
    // Local reads keep a reader busy well under a tenth of the time: no more then.
    const int more = std::max(0, int(std::ceil(pool.busy * kBusyMargin - 0.1)));
    pool.aim = std::min(kMaxReaders, kReaders + more);
}

// Pool lock held.  Starts readers until `aim` of them are free of a stalled
// read, or kMaxReaders run.  Returns when to look again at the latest (ns from
// now): as soon as a refill under way would count as held up.
long long top_up_readers(const std::shared_ptr<ReaderPool> &pool, long long next_ns) {
    const long long now = monotonic_ns();
    update_aim(*pool, now);
    const int held_up = stuck(*pool, now, &next_ns);
    while (pool->readers - held_up < pool->aim && pool->readers < kMaxReaders) {
        try {
            std::thread(run_reader, pool).detach();
        } catch (const std::system_error &) {
            break;  // no thread now: the next pass tries again
        }
        pool->readers++;
    }
    return next_ns;
}

// One pass: queues every ring that has room for half of itself, unless a
// reader has it already (a stream is read by one reader at a time); a ring
// that runs low goes to the front, since a new stream holds only its prefill
// and, queued behind many others being filled to the top, ran dry in the
// first second.  Returns when the next pass is due (ns from now).
long long schedule(Handles &handles, const std::shared_ptr<ReaderPool> &readers,
                   std::vector<Stream *> &seen) {
    handles.catch_up(seen);
    ReaderPool &pool = *readers;
    std::lock_guard<std::mutex> g(pool.lock);
    // Queued at an earlier pass and still not taken: every reader free is woken.
    const bool waited = !pool.queue.empty();
    bool queued = false, low = false;
    for (Stream *st : seen) {
        if (st->claimed || !st->wants_refill()) continue;
        st->claimed = true;
        if (st->writable() > st->capacity() - kLowFrames) {
            pool.queue.push_front(st);
            low = true;
        } else {
            pool.queue.push_back(st);
        }
        queued = true;
    }
    const bool quick = !low && pool.reading.empty() && pool.aim <= kReaders && pool.busy < 0.05;
    const long long next_ns = top_up_readers(readers, quick ? kQuickPassNs : kPassNs);
    // One reader takes what a pass queued, one stream after another: a local
    // refill takes tens of microseconds, and a wake-up of a thread costs as
    // much again.  Should that reader be held up in a read, the streams
    // behind it are still queued at the next pass, which wakes the others.
    if (waited)
        pool.work.notify_all();
    else if (queued)
        pool.work.notify_one();
    return next_ns;
}

}  // namespace

void Streamer::run_streamer(Streamer *self) {
    // A pass every 40 ms keeps up (a ring holds three quarters of a second
    // and is queued at half; every 80 ms while all is quick), and one comes as soon as a refill
    // under way counts as held up; a new stream wakes it at once, since it comes with little more
    // than a block of prefill.
    pthread_setname_np(pthread_self(), "fmodex-stream");
    make_real_time(RealTimeRole::kStreaming);
    std::vector<Stream *> seen;
    std::unique_lock<std::mutex> g(self->lock_);
    while (!self->closing_.load(std::memory_order_relaxed)) {
        g.unlock();
        const long long next_ns = schedule(*self->handles_, self->readers_, seen);
        g.lock();
        self->wake_.wait_for(g, std::chrono::nanoseconds(next_ns + 1000000), [self] {
            return self->poked_ || self->closing_.load(std::memory_order_relaxed);
        });
        self->poked_ = false;
    }
}

void Streamer::start(Handles *handles) {
    handles_ = handles;
    readers_ = std::make_shared<ReaderPool>();
    closing_.store(false);
    thread_ = std::thread(run_streamer, this);
}

void Streamer::poke() {
    {
        std::lock_guard<std::mutex> g(lock_);
        poked_ = true;
    }
    wake_.notify_one();
}

void Streamer::stop(Handles &handles) {
    {
        std::lock_guard<std::mutex> g(lock_);
        closing_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();  // it never reads a file: this is quick
    if (!readers_) return;
    std::unique_lock<std::mutex> g(readers_->lock);
    readers_->closing = true;
    for (Stream *st : readers_->queue) st->claimed = false;
    readers_->queue.clear();
    readers_->work.notify_all();
    // Readers in an ordinary refill are back within milliseconds; one held up
    // in a stalled read is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (readers_->readers > stuck(*readers_, monotonic_ns()) &&
           std::chrono::steady_clock::now() < deadline)
        readers_->gone.wait_for(g, std::chrono::milliseconds(10));
    // A stream still being read goes to its reader, which frees it once its
    // read returns: nothing here waits for that.
    handles.let_go([](Stream *st) {
        if (!st->claimed) return false;
        st->orphaned = true;
        return true;
    });
    g.unlock();
    readers_.reset();
}

}  // namespace fmodex
