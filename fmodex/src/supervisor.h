// supervisor.h - the thread that keeps a sound-server output's connection:
// it notices a lost server (the server's own thread reports it through
// lose()), tears the connection down, keeps the mix going at the real-time
// pace while no server is there, so that the loops keep their place, tries
// to connect again every half second, and tends the connection while it is
// up (what each output needs: a new latency to send, a stream the server no
// longer serves).
//
// Who owns what:
//   the API thread   start() and stop(); the connection before start() and
//                    after stop().
//   the supervisor   the connection in between: it alone tears it down and
//                    makes it again (through the Link); the mixer's role
//                    while no server is there; `connected_`, the counters.
//   any thread       lose(): sets `lost_` and wakes the supervisor.
//   wake_lock_       `closing_`; the supervisor waits on wake_.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mix_face.h"

namespace fmodex {

class Supervisor {
public:
    // The output's side of it, called on the supervisor thread only.
    class Link {
    public:
        // While connected, at every wake: false when the stream must be made
        // again at once although the server is there (it stopped serving it).
        virtual bool tend(long long now_ns) = 0;
        // Not on the server's thread: afterwards no callback of ours runs.
        virtual void tear_down() = 0;
        // The connection and the stream again, within the output's own
        // bound; false when no server answers.
        virtual bool reconnect() = 0;

    protected:
        ~Link() = default;
    };

    // `name`: the thread's; `tend_ms`: the longest between two tends.
    Supervisor(const char *name, int tend_ms) : name_(name), tend_ms_(tend_ms) {}
    ~Supervisor() { stop(); }
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // API thread, with the connection up and the stream playing.  False when
    // no thread can be had (address space, limits).  The thread's stack is
    // small (kStackBytes): where the address space is tight it is made after
    // the server's connection has taken its share, and a default stack (8 MB
    // here) could be the mapping that does not fit.
    bool start(Link *link, MixFace mixer);
    // API thread: the supervisor has ended when it returns; the connection
    // is left as it stands, for the output to tear down.
    void stop();

    // Any thread: the server went away.
    void lose();
    // Whether stop() has begun.
    bool closing();
    // Set by lose(), cleared by the next connection attempt (the output's).
    bool lost() const { return lost_.load(); }
    void clear_lost() { lost_.store(false); }

    bool connected() const { return connected_.load(); }
    uint64_t reconnects() const { return reconnects_.load(); }
    uint64_t restarts() const { return restarts_.load(); }

private:
    static constexpr size_t kStackBytes = 512 * 1024;
    static void *run_thread(void *self);
    void run();
    // The mixing thread while no server is there: takes the mixer over from
    // the server's thread that has stopped, mixes for `ms` (or until stop)
    // and hands it on to whichever thread mixes next.
    void keep_mixing(int ms);
    // Mixes for `mix_ms`, then connects again (counted in `count`), or
    // tears down what the attempt left.
    void try_again(std::atomic<uint64_t> &count, int mix_ms);

    const char *name_;
    const int tend_ms_;
    Link *link_ = nullptr;
    MixFace mixer_;
    std::unique_ptr<float[]> block_;  // the mix dropped while no server is there

    std::atomic<bool> connected_{false};  // a live stream exists (supervisor writes)
    std::atomic<bool> lost_{false};
    std::atomic<uint64_t> reconnects_{0};  // connections made again after a loss
    std::atomic<uint64_t> restarts_{0};    // streams made again though the server was there

    pthread_t thread_{};
    bool running_ = false;  // thread_ was made (API thread)
    std::mutex wake_lock_;
    std::condition_variable wake_;
    bool closing_ = false;  // stop() was called; guarded by wake_lock_
};

}  // namespace fmodex
