// streamer.h - the streaming side of a real-time system: the streaming thread
// (run_streamer, in streamer.cpp) and the pool of readers that refill the
// stream rings.  The file output has none: the API thread refills its rings.
//
// Who owns what:
//   the API thread        start(), poke(), stop().
//   the streaming thread  run_streamer: its list of the streams it has seen.
//   lock_                 guards poked_; the streaming thread waits on wake_.
//   the readers           share the pool (streamer.cpp) with this object;
//                         see there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace fmodex {

class Handles;
struct ReaderPool;

class Streamer {
public:
    // API thread, at init: starts the streaming thread, which refills the
    // streams that `handles` keeps.
    void start(Handles *handles);
    // API thread: a stream was kept; the streaming thread looks at once.
    void poke();
    // API thread, at close: stops the streaming thread and the readers,
    // without waiting on a stalled read; a stream being read is then the
    // reader's to free, and `handles` lets it go.
    void stop(Handles &handles);

private:
    // The streaming thread, started by start() and nowhere else.
    static void run_streamer(Streamer *self);

    Handles *handles_ = nullptr;
    std::shared_ptr<ReaderPool> readers_;  // made at start, let go at stop
    std::thread thread_;
    std::atomic<bool> closing_{false};  // stop() was called
    std::mutex lock_;
    std::condition_variable wake_;  // a stream was made, or closing
    bool poked_ = false;            // guarded by lock_
};

}  // namespace fmodex
