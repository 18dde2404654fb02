// registry.cpp - making systems, each system's handles, and find<T>() for
// the kinds but the system (whose lookup is inline in registry.h).  API
// thread (the C calls), but for Handles::catch_up, which the streaming thread
// calls too.
#include "registry.h"

#include <cstdint>
#include <new>

#include "system.h"

namespace fmodex {

namespace {

std::mutex g_create_lock;

bool initialised(const System *s) {
    return s->state.load(std::memory_order_relaxed) == System::kInitialised;
}

}  // namespace

System *make_system() {
    std::lock_guard<std::mutex> g(g_create_lock);
    const int n = Systems::count_.load(std::memory_order_relaxed);
    System *s = nullptr;
    for (int i = 0; i < n && !s; ++i) {
        System *c = Systems::table_[i].load(std::memory_order_relaxed);
        if (c->state.load() == System::kClosed) s = c;
    }
    if (!s) {
        if (n == Systems::kMax) return nullptr;
        s = new (std::nothrow) System;
        if (!s) return nullptr;
        Systems::table_[n].store(s, std::memory_order_relaxed);
        Systems::count_.store(n + 1, std::memory_order_release);
    }
    // Under the lock: a shell is handed to one caller only.
    s->reset();
    s->state.store(System::kCreated);
    return s;
}

// ---------------------------------------------------------------------------
// The lookups

// A channel handle is a pointer into one live system's channel array: found
// by range, with no lock and no map.
template <>
Found<Channel> find<Channel>(const void *handle) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(handle);
    if (!p) return {};
    Found<Channel> f;
    Systems::first([&](System *s) {
        if (!initialised(s)) return false;
        const uintptr_t begin =
            reinterpret_cast<uintptr_t>(s->channels_begin.load(std::memory_order_relaxed));
        const uintptr_t n = uintptr_t(s->channel_count.load(std::memory_order_relaxed));
        if (p < begin || p >= begin + n * sizeof(Channel) || (p - begin) % sizeof(Channel) != 0)
            return false;
        f = {reinterpret_cast<Channel *>(p), s, int((p - begin) / sizeof(Channel))};
        return true;
    });
    return f;
}

// The kinds a system's Handles keep: its set of live handles says.
template <typename T>
Found<T> find(const void *handle) {
    if (!handle) return {};
    const Handles::Kind kind = Handles::kind_of(static_cast<const T *>(nullptr));
    System *s =
        Systems::first([&](System *c) { return initialised(c) && c->handles.holds(handle, kind); });
    if (!s) return {};
    return {static_cast<T *>(const_cast<void *>(handle)), s};
}
template Found<Stream> find<Stream>(const void *handle);
template Found<Unit> find<Unit>(const void *handle);

// ---------------------------------------------------------------------------
// A system's handles

template <typename T>
void Handles::keep(std::vector<std::unique_ptr<T>> &list, std::unique_ptr<T> obj, Kind kind) {
    std::lock_guard<std::mutex> g(lock_);
    const void *handle = obj.get();
    list.push_back(std::move(obj));
    try {
        live_.emplace(handle, kind);
    } catch (...) {
        list.pop_back();  // no handle names a freed object
        throw;
    }
}

void Handles::keep(std::unique_ptr<Stream> stream) {
    keep(streams_, std::move(stream), Kind::kSound);
    streams_made_.fetch_add(1, std::memory_order_release);
}
void Handles::keep(std::unique_ptr<Unit> unit) {
    keep(units_, std::move(unit), Kind::kUnit);
}
void Handles::keep(std::unique_ptr<Group> group) {
    keep(groups_, std::move(group), Kind::kGroup);
}
void Handles::keep(std::unique_ptr<Connection> connection) {
    keep(connections_, std::move(connection), Kind::kConnection);
}

bool Handles::holds(const void *handle, Kind kind) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = live_.find(handle);
    return it != live_.end() && it->second == kind;
}

void Handles::catch_up(std::vector<Stream *> &seen) {
    // The list grows only when a stream is made; the lock is taken then only.
    const size_t n = streams_made_.load(std::memory_order_acquire);
    if (seen.size() == n) return;
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = seen.size(); i < streams_.size(); ++i) seen.push_back(streams_[i].get());
}

void Handles::stream_memory(int *streams, unsigned long long *bytes) {
    std::lock_guard<std::mutex> g(lock_);
    *streams = int(streams_.size());
    for (auto &st : streams_) *bytes += st->bytes();
}

void Handles::clear() {
    std::lock_guard<std::mutex> g(lock_);
    live_.clear();
    streams_made_.store(0);
    connections_.clear();
    groups_.clear();
    units_.clear();
    streams_.clear();
}

}  // namespace fmodex
