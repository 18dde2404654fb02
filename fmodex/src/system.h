// system.h - the system: what one FMOD_SYSTEM handle names, its verbs, and
// the lookup of every handle.  And the map of the library's threads: where
// each lives, and what each owns.
//
//   thread              file                  owns
//   API thread          api.cpp, system.cpp,  every FMOD_* call; the System, its
//                       registry.cpp          handles, channels and volume targets;
//                                             the command queue's producer end
//   streaming thread    streamer.cpp          which rings need a refill; starting
//                       (run_streamer)        readers
//   a reader            streamer.cpp          the producer end of the ring of the
//                       (run_reader)          one stream it refills
//   mixing thread       mixer.cpp, run by     mix(), delivered(), drain(); the consumer
//                       an output (output.h)  ends of the command queue and of the
//                                             playing rings; every MixChannel, Path
//                                             and RateGroup
//   libpulse main loop  pulse_stream.cpp      the stream's callbacks: the mixing
//                                             thread in the write callback, the
//                                             buffer ladder, grants, latency
//   supervisor          pulse_connection.cpp  the server's main loop and context,
//                                             reconnecting
//                       pulse_standby.cpp     the mixing thread while the server
//                                             is away
//   no-sound pacer      output_nosound.cpp    the mixing thread of that output
//
// The file output (output_wav.cpp) has no thread of its own: the API thread
// mixes, and refills the rings itself (refill_all).  Debug builds check that
// each role stays on one thread but at its hand-overs (thread_role.h).
//
// api.cpp translates: it finds what a handle names (find<T>, below), checks
// the pointers it is given, and calls one verb of the System, which does the
// work and says the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fmod.h"
#include "fmodex_ext.h"
#include "mixer.h"
#include "output.h"
#include "registry.h"
#include "streamer.h"

namespace fmodex {

constexpr int kDefaultRate = 48000;  // Hz
constexpr int kDefaultBlock = 128;   // frames
constexpr int kMaxBlock = 8192;      // frames
constexpr int kMaxChannels = 4093;

// A channel as the API thread sees it: the stream it was given, null while
// free.  A channel handle is the address of one in its system's table.
// API thread.
struct Channel {
    Stream *stream = nullptr;
};

// A system's channels.  The API thread makes and frees the array; the
// lookups (find<Channel>, any thread) read where it is and how many without
// a lock: the count is raised after the array is made and dropped before it
// is freed.
class ChannelTable {
public:
    ChannelTable() = default;
    ChannelTable(const ChannelTable &) = delete;
    ChannelTable &operator=(const ChannelTable &) = delete;
    ~ChannelTable() { free(); }

    // API thread.  `n` free channels; throws std::bad_alloc.
    void make(int n);
    // API thread.  No channel from here on.
    void free();
    // API thread.
    int size() const { return count_.load(std::memory_order_relaxed); }
    Channel &operator[](int i) { return begin_.load(std::memory_order_relaxed)[i]; }
    // Any thread.  The index of the channel at `handle`, or -1.
    int index_of(const void *handle) const;

private:
    std::atomic<Channel *> begin_{nullptr};  // owned
    std::atomic<int> count_{0};
};

// Every field is the API thread's, but where it says otherwise.
class System {
public:
    enum State { kCreated, kInitialised, kClosed };
    // Any thread (the lookups); the API thread changes it.
    State state() const { return State(state_.load(std::memory_order_relaxed)); }

    // Before init: FMOD_ERR_INITIALIZED after it.
    FMOD_RESULT set_output(FMOD_OUTPUTTYPE type);
    FMOD_RESULT set_mix_format(int sample_rate, int block_frames);  // 0: the default
    FMOD_RESULT set_rewrite_window(int frames);
    // The output, the mixer, the channels, streaming.
    FMOD_RESULT init(int maxchannels, void *extradriverdata);
    // Stops every thread, frees everything made at init; the handle is closed.
    void close();

    // Initialised, from here on.
    void update();
    FMOD_RESULT rewrite(uint64_t from_frame, uint64_t *start, int *frames);
    // Opens `path` as a looping (FMOD_LOOP_NORMAL) or one-shot stream, its
    // ring prefilled.
    FMOD_RESULT create_stream(const char *path, FMOD_MODE mode, Stream **out);
    // Plays `stream` on channel `channelid` (FMOD_CHANNEL_FREE: the first
    // free one), or gives the channel it already plays on.
    FMOD_RESULT play(Stream *stream, int channelid, bool paused, Channel **out);
    FMOD_RESULT set_volume(int channel, float volume);
    FMOD_RESULT create_group(Group **out);
    FMOD_RESULT create_unit(FMOD_DSP_TYPE type, Unit **out);
    // Puts `unit` at the end of `path` (0 master, 1 + channel index);
    // `connection` may be null.
    FMOD_RESULT attach(Unit *unit, int path, Connection **connection);
    // Takes `unit` off its path (FMOD_OK when it is on none).
    FMOD_RESULT detach(Unit *unit);
    // True while `unit` is attached to a path.
    static bool attached(const Unit *unit) { return unit->path >= 0; }
    // Parameter `index` of `unit`, within its range; the mix reads it once a block.
    static FMOD_RESULT set_parameter(Unit *unit, int index, float value);
    void stats(FMODX_STATS *out);

    // The lookups (find<T>).
    Handles &handles() { return handles_; }
    const ChannelTable &channels() const { return channels_; }

    // Tests: the mixer, and the file output's refills.
    Mixer &mixer() { return *mixer_; }
    // File output: tops up every stream ring in order.
    void refill_all();

private:
    friend System *make_system();
    // Back to a fresh created system.
    void reset();
    void shutdown();
    bool before_init() const { return state() != kInitialised; }
    // Hands a structure change to the mixer (see system.cpp for the wait).
    FMOD_RESULT send(const Command &c);

    std::atomic<int> state_{kClosed};

    // Set before init.
    FMOD_OUTPUTTYPE output_type_ = FMOD_OUTPUTTYPE_PULSEAUDIO;
    int asked_rate_ = kDefaultRate;
    int asked_block_ = kDefaultBlock;
    int asked_window_ = 0;  // frames, for the file output

    // Made at init, freed at close.
    std::unique_ptr<Output> output_;
    std::unique_ptr<Mixer> mixer_;
    VolumeTargets volumes_;  // read by the mixing thread
    ChannelTable channels_;

    Handles handles_;                    // the objects handed out
    Streamer streamer_;                  // real-time systems: the streaming thread and its readers
    std::vector<Stream *> refill_list_;  // file output: the streams the API thread has seen
};

// ---------------------------------------------------------------------------
// Handles
//
// A handle is the address of the object it names.  Every system ever made
// stays in one table (its shell is never freed, so a closed handle still
// answers FMOD_ERR_INVALID_HANDLE), and each system keeps the objects it gave
// out in its Handles.  find<T>() is the lookup for every kind: it walks the
// table, and for a channel checks the address against the system's channel
// table, for the other kinds asks the system's Handles.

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
// address.  Any thread.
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

// Here, not in system.cpp: every call looks its system up first, and
// FMOD_System_Update, called in a loop that never sleeps, is little more.
template <>
inline Found<System> find<System>(const void *handle) {
    if (!handle) return {};
    System *s = Systems::first([handle](System *c) { return c == handle; });
    return {s, s};
}

// API thread.  A system in the created state: a closed shell again, or a new
// one; null when memory or the table runs out.
System *make_system();

}  // namespace fmodex
