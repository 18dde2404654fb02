// registry.h - the objects a system has handed out, which it owns until it
// closes: the objects its handles name (system.h says how a handle is found).
//
// Who owns what:
//   the API thread   keeps objects and forgets them at close.
//   Handles::lock_   guards a system's lists and its set of live handles:
//                    the streaming thread reads the list of streams
//                    (catch_up), and lookups may come from more than one
//                    thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mixer.h"
#include "stream.h"

namespace fmodex {

// A channel group: a handle, and nothing the mix uses.
struct Group {};

// What FMOD_System_AddDSP and FMOD_Channel_AddDSP give back: the unit added.
struct Connection {
    Unit *unit;
};

// The objects one system has given out.  It owns them until the system closes.
class Handles {
public:
    // API thread.  Keeps the object and makes its address a handle of its
    // kind.  Throws std::bad_alloc (the object is then freed).
    void keep(std::unique_ptr<Stream> stream);
    void keep(std::unique_ptr<Unit> unit);
    void keep(std::unique_ptr<Group> group);
    void keep(std::unique_ptr<Connection> connection);

    // Any thread.  Appends to `seen` the streams kept since it was last called
    // with it; the lock is taken only when there are new ones.
    void catch_up(std::vector<Stream *> &seen);
    // API thread.  How many streams there are, and their memory.
    void stream_memory(int *streams, unsigned long long *bytes);
    // API thread, at close.  Gives up every stream for which `give(stream)`
    // says so: it is then the caller's to free.
    template <typename Give>
    void let_go(Give give) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &st : streams_)
            if (st && give(st.get())) (void)st.release();
    }
    // API thread.  How many units are on `path` (Unit::path).
    int units_on(int path);
    // API thread, at close: forgets every handle and frees every object.
    void clear();

    // Any thread.  True when `handle` names a kept object of type T (a
    // stream or a unit).
    template <typename T>
    bool holds(const void *handle) {
        return holds(handle, kind_of(static_cast<const T *>(nullptr)));
    }

private:
    enum class Kind { kStream, kUnit, kGroup, kConnection };
    template <typename T>
    void keep(std::vector<std::unique_ptr<T>> &list, std::unique_ptr<T> obj, Kind kind);
    static Kind kind_of(const Stream *) { return Kind::kStream; }
    static Kind kind_of(const Unit *) { return Kind::kUnit; }
    bool holds(const void *handle, Kind kind);

    std::mutex lock_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::vector<std::unique_ptr<Group>> groups_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::unordered_map<const void *, Kind> live_;  // every handle above, with its kind
    std::atomic<size_t> streams_made_{0};          // raised once a stream is in `streams_`
};

}  // namespace fmodex
