// registry.cpp - each system's handles.  API thread, but for
// Handles::catch_up, which the streaming thread calls too, and holds(), which
// the lookups call from any thread.
#include "registry.h"

namespace fmodex {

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
    keep(streams_, std::move(stream), Kind::kStream);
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

int Handles::units_on(int path) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (auto &u : units_) n += u->path == path;
    return n;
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
