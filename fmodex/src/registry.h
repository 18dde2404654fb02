// registry.h - the handles the C calls give out, and the one way to find what
// a handle names.
//
// A handle is the address of the object it names.  Every system ever made
// stays in one table (its shell is never freed, so a closed handle still
// answers FMOD_ERR_INVALID_HANDLE), and each system keeps the objects it gave
// out in its Handles.  find<T>() is the lookup for every kind: it walks the
// table, and for a channel checks the address against the system's channel
// array (a channel handle is a pointer into it), for the other kinds asks the
// system's Handles.
//
// Who owns what:
//   the API thread   makes systems (make_system), keeps objects and forgets
//                    them at close; every lookup.
//   Handles::lock_   guards a system's lists and its set of live handles:
//                    the streaming thread reads the list of streams
//                    (catch_up), and calls may come from more than one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mixer.h"
#include "stream.h"

namespace fmodex {

class System;
struct Channel;

// A channel group: a name, and nothing the mix uses.
struct Group {
    std::string name;
};

// What FMOD_System_AddDSP and FMOD_Channel_AddDSP give back: the unit added.
struct Connection {
    Unit *unit;
};

// What a handle names: the object, and the system it belongs to.
template <typename T>
struct Found {
    T *object = nullptr;
    System *system = nullptr;
    int index = -1;  // a channel's index in its system
    explicit operator bool() const { return object != nullptr; }
};

// The lookup, one for every kind: find<System> finds a system in any state
// (the caller checks which); find<Channel>, find<Stream> and find<Unit> find
// an object of an initialised system.  Empty when no such object has the
// address.
template <typename T>
Found<T> find(const void *handle);
template <>
Found<Channel> find<Channel>(const void *handle);

// Every system ever made.  Shells are never freed, so that a closed handle
// stays readable and answers 36; a closed shell is handed out again by the
// next FMOD_System_Create (make_system, under its lock).  Append-only, read
// without a lock.
class Systems {
public:
    // The newest system for which match(system) is true, or null.
    template <typename Match>
    static System *first(Match match) {
        for (int i = count_.load(std::memory_order_acquire) - 1; i >= 0; --i) {
            System *s = table_[i].load(std::memory_order_relaxed);
            if (match(s)) return s;
        }
        return nullptr;
    }

private:
    friend System *make_system();
    static constexpr int kMax = 1024;
    static inline std::atomic<System *> table_[kMax];
    static inline std::atomic<int> count_{0};
};

// Here, not in registry.cpp: every call looks its system up first, and
// FMOD_System_Update, called in a loop that never sleeps, is little more.
template <>
inline Found<System> find<System>(const void *handle) {
    if (!handle) return {};
    System *s = Systems::first([handle](System *c) { return c == handle; });
    return {s, s};
}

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
    // API thread, at close: forgets every handle and frees every object.
    void clear();

private:
    enum class Kind { kSound, kUnit, kGroup, kConnection };
    template <typename T>
    friend Found<T> find(const void *handle);
    template <typename T>
    void keep(std::vector<std::unique_ptr<T>> &list, std::unique_ptr<T> obj, Kind kind);
    static Kind kind_of(const Stream *) { return Kind::kSound; }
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

// API thread.  A system in the created state: a closed shell again, or a new
// one; null when memory or the table runs out.
System *make_system();

}  // namespace fmodex
