// mixer.h - the mix: effect units and the paths that run them, the commands
// that change the mix's structure, and the mixer, which turns the playing
// streams into one block of stereo at a time.
//
// Who owns what:
//   the API thread     makes the mixer and everything it will use (init,
//                      claim_group), the producer end of the command queue,
//                      the volume targets (VolumeTargets, written at each
//                      volume call) and every field marked "API thread".
//   the mixing thread  mix(), handed(), drain(), the consumer end of the
//                      command queue and of every playing stream's ring, and
//                      every field marked "mixing thread".  Which thread that
//                      is depends on the output (output.h); it changes hands
//                      only through hand_over().
// The mixer knows nothing of the system around it: it reads the volume
// targets through a const view and takes every other change as a command.
#pragma once

#include <soxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp_safety_limiter.h"
#include "effect_kernel.h"
#include "spsc.h"
#include "thread_role.h"

namespace fmodex {

struct Stream;

constexpr int kRampFrames = 128;      // volume ramp length
constexpr int kFadeFrames = 128;      // dry/processed crossfade of a unit going in or out
constexpr int kMaxUnitsPerPath = 16;  // active units on one path
constexpr int kMixSlotsPerPath = 2 * kMaxUnitsPerPath;  // active plus fading out
constexpr int kMaxRateGroups = 4;                       // source rates resampled once in the mixer
constexpr int kGroupChunk = 32;  // frames at a group's rate summed per resampler step
constexpr int kMaxGroupRatio = kMaxKernelRateRatio;  // a group's rate / the mix rate, at most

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

// One processing path (a channel's or the master's): units in the order added.
// Mixing thread, all of it.
struct Path {
    struct Slot {
        Unit *unit;
        int fade;  // frames into the crossfade, 0 (dry) .. kFadeFrames (processed)
        int dir;   // +1 going in, -1 going out, 0 steady
    };
    Slot slots[kMixSlotsPerPath];
    int count = 0;
    float rate = 0;  // Hz the path's frames run at

    void process(float *buf, int frames, float *dry) noexcept;
    bool add(Unit *u) noexcept;       // false when there is no room
    void fade_out(Unit *u) noexcept;  // starts the crossfade out; it leaves when dry
    void take_out(Unit *u) noexcept;  // out at once, no fade
};

// A change of the mix's structure, from the API thread to the mixing thread.
// Made with designated initialisers, naming the fields its kind uses.
struct Command {
    enum Kind { kStart, kAddUnit, kRemoveUnit } kind = kStart;
    int channel = 0;           // kStart: channel index
    Stream *stream = nullptr;  // kStart
    Unit *unit = nullptr;      // kAddUnit, kRemoveUnit
    int path = 0;              // kAddUnit: 0 master, 1 + channel index
};

// ---------------------------------------------------------------------------
// What the mix reads without a command

// Each channel's volume target, and the count of volume calls for the
// key-to-sound measurement.  API thread writes; the mixing thread reads the
// count first (acquire), once per block, then the targets: a target is stored
// before the count is raised (release).
class VolumeTargets {
public:
    // API thread, at init: `channels` targets of 1, no call counted.
    void init(int channels);
    void clear() { target_.reset(); }

    // API thread.  A channel starts at full volume (no volume call).
    void start(int channel) { target_[channel].store(1.0f, std::memory_order_relaxed); }
    // API thread.  A volume call: stored, timed and counted.
    void set(int channel, float volume, long long now_ns) {
        target_[channel].store(volume, std::memory_order_relaxed);
        last_call_ns_.store(now_ns, std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_release);
    }
    uint64_t calls() const { return calls_.load(std::memory_order_acquire); }
    long long last_call_ns() const { return last_call_ns_.load(std::memory_order_relaxed); }

    // Mixing thread.
    float target(size_t channel) const { return target_[channel].load(std::memory_order_relaxed); }

private:
    std::unique_ptr<std::atomic<float>[]> target_;
    std::atomic<uint64_t> calls_{0};
    std::atomic<long long> last_call_ns_{0};
};

// ---------------------------------------------------------------------------
// The mixer

// Mixing thread: a playing channel.
struct MixChannel {
    Stream *stream = nullptr;  // null while idle
    int group = -1;            // its stream's rate group, -1 summed at the mix rate
    long wait = 0;             // frames of silence before the stream's first (see Mixer::apply)
    float gain = 1.0f;         // current gain
    float ramp_target = 1.0f;  // the target the ramp heads for
    float ramp_step = 0.0f;    // gain change per frame
    int ramp_left = 0;         // frames of ramp to go
    // Ring frames the ring lacked when they were due (silence took their
    // place), not yet made up: they are dropped as they come, so that a loop
    // whose reads fell behind or stalled comes back in its place, in step
    // with the others.  Below its stream's loop length when it loops.
    size_t owed = 0;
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

class Mixer {
public:
    ~Mixer();
    // API thread, at init: allocates everything the mixing thread will use,
    // with a window of `window` frames kept for rewrite() (0: none).
    // `volumes` outlives the mixer.
    void init(const VolumeTargets *volumes, int rate, int block, int channels, int window = 0);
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
    // Mixing thread.  Applies every queued command now.
    void drain() noexcept;
    // The thread that mixes is done for good (its main loop stopped, its
    // pacing ended): the next call of mix(), handed() or drain() may come
    // from another thread.  Called by whoever stopped it, before the next
    // one starts.
    void hand_over() noexcept;

    // API thread.  False if the queue is full.
    bool post(const Command &c) { return queue_.push(c); }

    int rate() const { return rate_; }
    int block() const { return block_; }
    int window() const { return window_; }

    // Any thread: the volume calls made so far.
    uint64_t volume_calls() const { return volumes_->calls(); }
    // Mixing thread: the volume calls that the frames mixed so far carry.
    uint64_t volume_calls_mixed() const { return seen_volume_seq_; }
    // Mixing thread: mixes the kept window again from `from` with every
    // volume call so far taking effect there (mix_face.h says the contract).
    int rewrite(uint64_t from, float *out, int max_frames, uint64_t *start) noexcept;

    std::atomic<uint64_t> frames_mixed{0};    // mixing thread writes
    std::atomic<uint64_t> underruns{0};       // mixing thread and output write
    std::atomic<uint64_t> volume_applied{0};  // mixing thread: volume calls seen at last hand-off
    std::atomic<long long> applied_ns{0};     // mixing thread
    std::atomic<int> playing{0};

private:
    void apply(const Command &c) noexcept;
    void forget_deferred(Unit *u) noexcept;
    void start_deferred() noexcept;
    void set_path_rate(Path &p, float rate) noexcept;
    // Sums `frames` frames of channel `i` (its units, its ramped volume) into
    // `dst`, at the rate its ring holds.
    void mix_channel(size_t i, float *dst, int frames) noexcept;
    // The ring of `m` lacked `n` frames of a call: counted as an underrun and
    // owed, unless the stream has ended.
    void ran_dry(MixChannel &m, size_t n) noexcept;
    // Sums the group's next chunk and resamples it into the group's `out`.
    void step_group(int g) noexcept;

    const VolumeTargets *volumes_ = nullptr;  // API thread's; read once per block
    int rate_ = 0, block_ = 0;
    int window_ = 0;  // frames kept for rewrite()
    SpscQueue<Command, 4096> queue_;
    [[no_unique_address]] ThreadRole mixing_{"mixing thread"};

    // Mixing thread, all below.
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
    uint64_t seen_volume_seq_ = 0;  // volume calls visible in the current block
    uint64_t handed_seq_ = 0;
};

}  // namespace fmodex
