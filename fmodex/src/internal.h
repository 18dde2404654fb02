// internal.h - the audio library's objects: the system, its streams,
// channels, effect units and outputs, and the mixer that joins them.
//
// Threads (see each field's note):
//   API thread       every FMOD_* call; owns object creation and the
//                    producer end of the command queue.
//   mixing thread    the output's (the server's write callback, the no-sound
//                    pacer, or the API thread itself for the file output);
//                    owns the consumer end of the command queue and every
//                    `mix_*` field.
//   streaming thread schedules the refills of the stream rings; a small pool
//                    of reader threads does them (streamer.cpp).  The API
//                    thread refills the rings itself for the file output,
//                    which is not real-time.
#pragma once

#include <sndfile.h>
#include <soxr.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dsp_safety_limiter.h"
#include "effect_kernel.h"
#include "fmod.h"
#include "fmodex_ext.h"
#include "spsc.h"

namespace fmodex {

constexpr int kDefaultRate = 48000;  // Hz
constexpr int kDefaultBlock = 128;   // frames
constexpr int kMaxBlock = 8192;      // frames
constexpr size_t kRingFrames =
    16384;  // per stream, at the ring's rate (times its rate / the mix rate when faster)
constexpr size_t kPrefillFrames = 1024;  // read at CreateStream
constexpr size_t kLowFrames = 4096;      // a ring holding less is served first
constexpr int kReadChunk = 1024;         // file frames per read
constexpr int kRampFrames = 128;         // volume ramp length
constexpr int kFadeFrames = 128;         // dry/processed crossfade of a unit going in or out
constexpr int kMaxUnitsPerPath = 16;     // active units on one path
constexpr int kMixSlotsPerPath = 2 * kMaxUnitsPerPath;  // active plus fading out
constexpr int kMaxRateGroups = 4;                       // source rates resampled once in the mixer
constexpr int kGroupChunk = 32;  // frames at a group's rate summed per resampler step
constexpr int kMaxGroupRatio = kMaxKernelRateRatio;  // a group's rate / the mix rate, at most

long long monotonic_ns();

// ---------------------------------------------------------------------------
// Streams

// A stream's file as libsndfile reads it: one descriptor and a buffer, so
// that its many small header reads and the 4 KB chunk reads cost few system
// calls.  Producer side (the API thread while opening).
struct FileIo {
    int fd = -1;
    sf_count_t size = 0;                 // bytes
    sf_count_t pos = 0;                  // libsndfile's position, bytes
    sf_count_t buf_at = 0, buf_len = 0;  // file offset and length of `buf`, bytes
    unsigned char buf[32768];

    ~FileIo();
    sf_count_t read_at(void *dst, sf_count_t n, sf_count_t at);
};

struct Stream {
    SNDFILE *file = nullptr;
    FileIo *io = nullptr;  // owned; outlives `file`
    SF_INFO info{};
    bool loop = false;
    int out_rate = 0;  // Hz, the mix rate
    // The mixer's rate group that resamples this stream with the others of its
    // rate, or -1: then the ring holds frames at the mix rate (resampled here,
    // by `resampler`, when no group was free).  Fixed at open.
    int rate_group = -1;
    // Stereo frames at the file's rate when in a group, else at out_rate
    // (producer: streaming side).  A 16-bit stereo file that needs no
    // resampler here keeps its samples as they are, in `ring16` (half the
    // memory, and no conversion pass: the mixer scales them as it sums);
    // every other file goes through `ring` as float.  Only one is allocated.
    bool pcm16 = false;  // fixed at open
    FrameRing ring;
    FrameRing16 ring16;

    // Producer side only.
    std::unique_ptr<float[]> raw;             // kReadChunk frames x file channels
    std::unique_ptr<short[]> raw16;           // the same for 16-bit files, read as integers
    std::unique_ptr<float[]> pending;         // stereo at the file's rate, not yet in the ring
    size_t pending_len = 0, pending_pos = 0;  // frames
    std::unique_ptr<float[]> converted;       // resampler output, stereo
    size_t converted_cap = 0;                 // frames
    soxr_t resampler = nullptr;               // null when the file has the mix rate
    std::unique_ptr<float[]> whole;           // a looping file of at most kReadChunk frames, all of
    size_t whole_len = 0, whole_pos = 0;      //   it as stereo: its wraps cost no read (frames)
    bool file_done = false;                   // no more frames from the file (not looping)
    bool flushed = false;                     // resampler drained after file_done

    std::atomic<bool> finished{false};  // producer: nothing more will ever enter the ring
    int channel = -1;                   // API thread: channel it plays on, -1 none

    // Real-time systems, under the reader pool's lock.
    bool claimed = false;         // queued or being read: one reader at a time
    bool orphaned = false;        // its system closed while it was read: the reader frees it
    long long read_since_ns = 0;  // when the current refill began, 0 none

    ~Stream();
    size_t bytes() const;
    // Producer.  Frames that fit in the ring now.
    size_t writable() const { return pcm16 ? ring16.writable() : ring.writable(); }
    // Producer.  True when the ring has room for half of itself and the file
    // has more to give: refills come in batches of half a ring.
    bool wants_refill() const {
        const size_t cap = pcm16 ? ring16.capacity() : ring.capacity();
        return !finished.load(std::memory_order_relaxed) && writable() >= cap / 2;
    }
    // Producer.  Tops the ring up, at most `max_frames` new frames; returns frames added.
    size_t refill(size_t max_frames);
    // At open.  Keeps a looping file of at most kReadChunk frames in `whole`;
    // false when it cannot be read or memory runs out.
    bool keep_whole();

private:
    sf_count_t read_file(float *direct, size_t max);
    size_t read_pcm16(int16_t *out, size_t max);
    size_t read_stereo(float *out, size_t max);
};

class Mixer;

// API thread.  Opens `path` for `mixer`; FMOD_OK and *out, or an error code.
FMOD_RESULT open_stream(const char *path, FMOD_MODE mode, Mixer *mixer,
                        std::unique_ptr<Stream> *out);

// API thread.  A resampler from `in_rate` to `out_rate`, stereo float, at the
// library's one quality; null when soxr refuses.
soxr_t make_resampler(double in_rate, double out_rate);

// ---------------------------------------------------------------------------
// Effect units

struct Unit {
    FMOD_DSP_TYPE type{};
    int nparams = 0;
    std::atomic<float> params[4];          // written by the API thread, read once per block
    std::atomic<bool> active{false};       // API thread: set at the add and remove calls
    std::unique_ptr<EffectKernel> kernel;  // mixing thread after creation
    int api_path = -1;                     // API thread: -1 none, 0 master, 1 + channel index

    int mix_path = -1;  // mixing thread: the path it is in, -1 none
};

struct Connection {
    Unit *unit;
};

struct Group {
    std::string name;
};

// ---------------------------------------------------------------------------
// The mixer

// One processing path (a channel's or the master's): units in the order added.
struct Path {
    struct Slot {
        Unit *unit;
        int fade;  // frames into the crossfade, 0 (dry) .. kFadeFrames (processed)
        int dir;   // +1 going in, -1 going out, 0 steady
    };
    Slot slots[kMixSlotsPerPath];
    int count = 0;
    int api_active = 0;  // API thread: active units on this path
    float rate = 0;      // mixing thread: Hz the path's frames run at

    // Mixing thread.
    void process(float *buf, int frames, float *dry) noexcept;
    bool add(Unit *u) noexcept;     // false when there is no room
    void remove(Unit *u) noexcept;  // starts the fade out
    void drop(Unit *u) noexcept;    // out at once
};

struct Command {
    enum Kind { kStart, kAddUnit, kRemoveUnit } kind;
    int channel;     // kStart: channel index
    Stream *stream;  // kStart
    Unit *unit;      // kAddUnit, kRemoveUnit
    int path;        // kAddUnit: 0 master, 1 + channel index
};

struct Channel {
    std::atomic<float> target{1.0f};  // API thread writes at SetVolume; mixer reads once per block
    Stream *stream = nullptr;         // API thread: the stream it was given
    bool started = false;             // API thread
};

struct MixChannel {
    Stream *stream = nullptr;  // mixing thread: null while idle
    int group = -1;            // its stream's rate group, -1 summed at the mix rate
    long wait = 0;             // frames of silence before the stream's first (see Mixer::apply)
    float gain = 1.0f;         // current gain
    float ramp_target = 1.0f;  // the target the ramp heads for
    float ramp_step = 0.0f;    // gain change per frame
    int ramp_left = 0;         // frames of ramp to go
};

// The channels whose streams share a source rate other than the mix rate are
// summed at that rate, a chunk of kGroupChunk frames at a time, and the sum
// goes through one resampler to the mix rate.  The chunks sit at fixed frames
// of the group's own count, and a chunk is summed only when the resampled
// frames waiting run short of a mix() call's need: so what is summed before a
// change depends only on the mix frames served before it, never on how the
// calls were cut.
//
// The resampler's state (its filter history and the frames it holds back) is
// soxr's own and cannot be copied: a checkpoint of the mixer cannot restore a
// group's resampler, only every field here.
struct RateGroup {
    // API thread, while the slot is free; fixed once a stream names the group.
    int rate = 0;  // Hz, 0 for a free slot
    soxr_t resampler = nullptr;
    std::unique_ptr<float[]> in;   // kGroupChunk stereo frames at `rate`
    std::unique_ptr<float[]> out;  // out_cap stereo frames at the mix rate
    size_t out_cap = 0;            // frames
    long lead = 0;  // frames at `rate`: the most the summed chunks run ahead of the mix

    // Mixing thread.
    bool live = false;                // a channel of the group has started
    size_t out_pos = 0, out_len = 0;  // frames in `out` served and held
    uint64_t chunks = 0;              // chunks summed
    uint64_t served = 0;              // frames at the mix rate handed to the mix
};

class System;

class Mixer {
public:
    ~Mixer();
    // API thread, at init: allocates everything the mixing thread will use.
    void init(System *sys, int rate, int block, int channels);
    // API thread, at a stream's open: the rate group for a stream at `rate`
    // (made now, resampler and buffers, if new), or -1 when it is the mix
    // rate, too fast, or every group is taken by other rates.
    int claim_group(int rate);
    // Mixing thread.  Mixes one block into `out` (block x 2 floats, clipped to [-1, 1]).
    void mix(float *out) noexcept { mix(out, block_); }
    // Mixing thread.  Mixes the next `frames` frames, 1 to block(), into `out`;
    // how the frames are cut into calls does not change them.
    void mix(float *out, int frames) noexcept;
    // Mixing thread.  Call once the block from mix() has been handed to the output.
    void handed() noexcept;

    // API thread.  False if the queue is full.
    bool post(const Command &c) { return queue_.push(c); }
    // Mixing thread.  Applies every queued command now.
    void drain() noexcept {
        Command c;
        while (queue_.pop(c)) apply(c);
    }

    int rate() const { return rate_; }
    int block() const { return block_; }

    std::atomic<uint64_t> frames_mixed{0};    // mixing thread writes
    std::atomic<uint64_t> underruns{0};       // mixing thread and output write
    std::atomic<uint64_t> volume_applied{0};  // mixing thread: volume calls seen at last hand-off
    std::atomic<long long> applied_ns{0};     // mixing thread
    std::atomic<int> playing{0};

    Path *path(int index) { return &paths_[index]; }

private:
    void apply(const Command &c) noexcept;
    void forget_deferred(Unit *u) noexcept;
    void start_deferred() noexcept;
    void set_path_rate(Path &p, float rate) noexcept;
    // Sums `frames` frames of channel `i` (its units, its ramped volume) into
    // `dst`, at the rate its ring holds.
    void mix_channel(size_t i, float *dst, int frames, Channel *api) noexcept;
    // Sums the group's next chunk and resamples it into the group's `out`.
    void step_group(int g, Channel *api) noexcept;

    System *sys_ = nullptr;
    int rate_ = 0, block_ = 0;
    SpscQueue<Command, 4096> queue_;
    std::vector<MixChannel> chans_;
    std::vector<Path> paths_;  // 0 master, 1 + channel index
    std::unique_ptr<float[]> sum_, chan_, dry_;
    RateGroup groups_[kMaxRateGroups];
    SafetyLimiter safety_;  // after the master chain, before the clip
    // Units added to a new path while still fading out of their old one: they
    // go in once the fade is done, since a kernel serves one path at a time.
    struct Deferred {
        Unit *unit;
        int path;
    };
    static constexpr int kMaxDeferred = 256;
    Deferred deferred_[kMaxDeferred];
    int deferred_count_ = 0;
    uint64_t seen_volume_seq_ = 0;  // mixing thread: volume calls visible in the current block
    uint64_t handed_seq_ = 0;
};

// The mixing thread when nothing pulls the mix (the no-sound output, or the
// sound-server output while the server is away): mixes block after block at
// the real-time pace and drops the result, for as long as keep_going() says.
// Paced by absolute deadlines, so the mean rate holds.
template <typename KeepGoing>
void mix_in_real_time(Mixer &mixer, float *block, KeepGoing keep_going) {
    const long long period = 1000000000LL * mixer.block() / mixer.rate();  // ns
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (keep_going()) {
        mixer.mix(block);
        mixer.handed();
        next.tv_nsec += period;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            next.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Outputs

class Output {
public:
    virtual ~Output() = default;
    // API thread, at init before the mixer exists: fills *rate with the output's
    // rate (or keeps the asked one).  FMOD_OK or an error code.
    virtual FMOD_RESULT open(void *extradriverdata, int *rate) = 0;
    // API thread, at init once the mixer is ready: starts mixing.
    virtual FMOD_RESULT start(Mixer *mixer) = 0;
    // API thread, from FMOD_System_Update.
    virtual void update() {}
    // API thread, at close: mixing has stopped when it returns.
    virtual void stop() = 0;
    virtual bool realtime() const { return true; }
    virtual void stats(FMODX_STATS *s) const {
        s->latency_us = -1;
        s->buffer_us = -1;
        s->buffer_granted_us = -1;
        s->server_connected = 0;
        s->reconnects = 0;
    }
};

std::unique_ptr<Output> make_wav_output();
std::unique_ptr<Output> make_nosound_output();
std::unique_ptr<Output> make_pulse_output();

// ---------------------------------------------------------------------------
// The readers of a real-time system (streamer.cpp)

// Shared by a system and its reader threads, so that a reader held up in a
// stalled read may outlive the system's close: it touches only this and the
// stream it took.
struct ReaderPool {
    std::mutex lock;
    std::condition_variable work;   // a stream was queued, or stop
    std::condition_variable gone;   // a reader ended
    std::deque<Stream *> queue;     // claimed streams waiting for a reader
    std::vector<Stream *> reading;  // streams a reader is refilling now
    int readers = 0;                // reader threads running
    bool stop = false;              // the system is closing: take no more
};

class System;
// The streaming thread: queues the rings that need topping up and keeps the
// pool manned; it reads no file, so closing joins it at once.
void run_streamer(System *s);

// ---------------------------------------------------------------------------
// The system

class System {
public:
    enum State { kCreated, kInitialised, kClosed };
    std::atomic<int> state{kClosed};  // API thread writes

    FMOD_OUTPUTTYPE output_type = FMOD_OUTPUTTYPE_PULSEAUDIO;
    int asked_rate = kDefaultRate;
    int asked_block = kDefaultBlock;

    std::unique_ptr<Output> output;
    std::unique_ptr<Mixer> mixer;  // made at init

    // Channels live in one array so that a channel handle is checked by range.
    std::unique_ptr<Channel[]> channels;
    std::atomic<Channel *> channels_begin{nullptr};
    std::atomic<int> channel_count{0};

    // Volume calls, for the key-to-sound measurement.  The target is stored before
    // the count is raised (release), and the mixer reads the count first (acquire).
    std::atomic<uint64_t> volume_seq{0};
    std::atomic<long long> last_volume_ns{0};

    // Objects handed out (API thread; the lock guards against the streaming thread
    // reading `streams`).
    std::mutex lock;
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<std::unique_ptr<Unit>> units;
    std::vector<std::unique_ptr<Group>> groups;
    std::vector<std::unique_ptr<Connection>> connections;
    enum Kind { kSound, kUnit, kGroup, kConnection };
    std::unordered_map<const void *, Kind> live;  // every handle above, with its kind

    std::atomic<size_t> streams_made{0};  // API thread raises it once a stream is in `streams`
    std::vector<Stream *> refill_list;    // file output: the streams the API thread has seen made

    std::shared_ptr<ReaderPool> readers;  // real-time systems: made at init, let go at close
    std::thread streamer;
    std::atomic<bool> streamer_stop{false};
    std::mutex streamer_lock;  // guards streamer_poked; the streaming thread waits on it
    std::condition_variable streamer_wake;  // a stream was made, or stop
    bool streamer_poked = false;

    void reset();       // API thread: back to a fresh created system
    void shutdown();    // API thread: stops threads, frees everything
    void refill_all();  // file output, API thread: tops up every stream ring in order
    // Producer.  Appends to `seen` the streams made since it was last called.
    void catch_up(std::vector<Stream *> &seen);
    void start_streaming();  // API thread, at init: the streaming thread and its readers
    // API thread, at close: stops the streaming thread and the readers, without
    // waiting on a stalled read; a stream being read is then the reader's to free.
    void stop_streaming();
    bool owns(const void *p, Kind kind) {
        std::lock_guard<std::mutex> g(lock);
        auto it = live.find(p);
        return it != live.end() && it->second == kind;
    }
};

}  // namespace fmodex
