// streamer.cpp - the streaming side of a real-time system: one scheduling
// thread that never touches a file, and a small pool of readers that top the
// rings up.  A read that stalls (a network share, a sleeping disk, a file
// system that does not answer) holds up one reader and its own stream only:
// the other readers go on with the rest, a reader stuck for long is replaced
// up to a bound, and closing leaves a stuck reader to its read.
//
// Who owns what:
//   the scheduling thread  `run_streamer`: finds the rings that need topping
//                          up and queues them; starts readers.  Joined at close.
//   a reader               `run_reader`: takes a queued stream and refills it.
//                          It touches only the pool and the stream it took, so
//                          that it may outlive its system: the pool is shared
//                          with it, and a stream it still reads at close is
//                          handed over to it to free.
//   pool->lock             guards the pool and every stream's `claimed`,
//                          `orphaned` and `read_since_ns`.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "internal.h"

namespace fmodex {

namespace {

constexpr int kReaders = 2;     // readers not stuck, the pool's aim
constexpr int kMaxReaders = 8;  // readers at most, stuck ones included
// A refill this old holds its reader up (50 ms): a ring queued at half has
// about 170 ms left, and a local read, even a disk seek, takes a few.
constexpr long long kStuckNs = 50000000;
constexpr long long kPassNs = 40000000;  // between passes when no refill is under way (40 ms)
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

// On a machine whose every core is busy the streaming side went without the
// processor for most of a second at a time, and rings of a third of a second
// ran dry (heard as silence): so its threads ask for real-time scheduling,
// below the mixing thread's.  Refused without the privilege, and then they
// run as before.
void ask_priority() {
    sched_param p{};
    p.sched_priority = 5;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

// A reader: refills queued streams until the pool stops, or until it has come
// back from a stalled read to find that others have taken its place.
void run_reader(std::shared_ptr<ReaderPool> pool) {
    pthread_setname_np(pthread_self(), "fmodex-read");
    ask_priority();
    std::unique_lock<std::mutex> g(pool->lock);
    for (;;) {
        pool->work.wait(g, [&] { return pool->stop || !pool->queue.empty(); });
        if (pool->stop) break;
        Stream *st = pool->queue.front();
        pool->queue.pop_front();
        st->read_since_ns = monotonic_ns();
        pool->reading.push_back(st);
        g.unlock();
        st->refill(SIZE_MAX);
        g.lock();
        pool->reading.erase(std::find(pool->reading.begin(), pool->reading.end(), st));
        st->read_since_ns = 0;
        st->claimed = false;
        if (st->orphaned) {  // its system closed meanwhile, and left it to us
            g.unlock();
            delete st;
            g.lock();
        }
        if (pool->readers - stuck(*pool, monotonic_ns()) > kReaders) break;
    }
    pool->readers--;
    pool->gone.notify_all();
}

// Pool lock held.  Starts readers until kReaders of them are free of a stalled
// read, or kMaxReaders run.  Returns when to look again at the latest (ns from
// now): as soon as a refill under way would count as held up.
long long top_up_readers(const std::shared_ptr<ReaderPool> &pool, long long next_ns) {
    const int held_up = stuck(*pool, monotonic_ns(), &next_ns);
    while (pool->readers - held_up < kReaders && pool->readers < kMaxReaders) {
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
long long schedule(System *s, std::vector<Stream *> &seen) {
    s->catch_up(seen);
    ReaderPool &pool = *s->readers;
    std::lock_guard<std::mutex> g(pool.lock);
    bool queued = false;
    for (Stream *st : seen) {
        if (st->claimed || !st->wants_refill()) continue;
        st->claimed = true;
        if (st->writable() > kRingFrames - kLowFrames)
            pool.queue.push_front(st);
        else
            pool.queue.push_back(st);
        queued = true;
    }
    const long long next_ns = top_up_readers(s->readers, kPassNs);
    if (queued) pool.work.notify_all();
    return next_ns;
}

}  // namespace

void run_streamer(System *s) {
    // A pass every 40 ms keeps up (a ring holds a third of a second and is
    // queued at half), and one comes as soon as a refill under way counts as
    // held up; a new stream wakes it at once, since it comes with little more
    // than a block of prefill.
    pthread_setname_np(pthread_self(), "fmodex-stream");
    ask_priority();
    std::vector<Stream *> seen;
    std::unique_lock<std::mutex> g(s->streamer_lock);
    while (!s->streamer_stop.load(std::memory_order_relaxed)) {
        g.unlock();
        const long long next_ns = schedule(s, seen);
        g.lock();
        s->streamer_wake.wait_for(g, std::chrono::nanoseconds(next_ns + 1000000), [s] {
            return s->streamer_poked || s->streamer_stop.load(std::memory_order_relaxed);
        });
        s->streamer_poked = false;
    }
}

void System::start_streaming() {
    readers = std::make_shared<ReaderPool>();
    streamer_stop.store(false);
    streamer = std::thread(run_streamer, this);
}

void System::stop_streaming() {
    {
        std::lock_guard<std::mutex> g(streamer_lock);
        streamer_stop.store(true);
    }
    streamer_wake.notify_all();
    if (streamer.joinable()) streamer.join();  // it never reads a file: this is quick
    if (!readers) return;
    std::unique_lock<std::mutex> g(readers->lock);
    readers->stop = true;
    for (Stream *st : readers->queue) st->claimed = false;
    readers->queue.clear();
    readers->work.notify_all();
    // Readers in an ordinary refill are back within milliseconds; one held up
    // in a stalled read is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (readers->readers > stuck(*readers, monotonic_ns()) &&
           std::chrono::steady_clock::now() < deadline)
        readers->gone.wait_for(g, std::chrono::milliseconds(10));
    // A stream still being read goes to its reader, which frees it once its
    // read returns: nothing here waits for that.
    for (auto &st : streams)
        if (st->claimed) {
            st->orphaned = true;
            (void)st.release();
        }
    g.unlock();
    readers.reset();
}

}  // namespace fmodex
