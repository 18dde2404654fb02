// mixer.h - the mix: effect units and the paths that run them, the commands
// that change the mix's structure, and the mixer, which turns the playing
// streams into one block of stereo at a time.
//
// Who owns what:
//   the API thread     makes the mixer and everything it will use (init,
//                      claim_group, release_group), the producer end of the command queue,
//                      the volume targets (VolumeTargets, written at each
//                      volume call) and every field marked "API thread".
//   the mixing thread  mix(), delivered(), drain(), rewrite(), the consumer end
//                      of the command queue and of every playing stream's
//                      ring, and every field marked "mixing thread".  Which
//                      thread that is depends on the output (output.h); it
//                      changes hands only through hand_over().
// With a window (init's `window` > 0) the mixer keeps what a rewrite needs as
// it mixes (mixer_rewrite.cpp); the API thread makes the spare resamplers a
// rewrite used clean again (tidy(), from FMOD_System_Update).
// The mixer knows nothing of the system around it: it reads the volume
// targets through a const view and takes every other change as a command.
#pragma once

#include <soxr.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp_kernel.h"
#include "dsp_safety_limiter.h"
#include "spsc.h"
#include "thread_role.h"

namespace fmodex {

struct Stream;

constexpr int kRampFrames = 128;      // volume ramp length
constexpr int kFadeFrames = 128;      // dry/processed crossfade of a unit going in or out
constexpr int kMaxUnitsPerPath = 16;  // active units on one path
constexpr int kMixSlotsPerPath = 2 * kMaxUnitsPerPath;  // active plus fading out
constexpr int kMaxRateGroups = 4;                       // source rates resampled once in the mixer
constexpr int kGroupChunk = 32;    // the unit of a group's summing, frames at its rate
constexpr int kGroupBatch = 1024;  // frames at a group's rate summed in one pass, at most
constexpr int kMaxGroupRatio = kMaxKernelRateRatio;  // a group's rate / the mix rate, at most

// Mixing again after a change (Mixer::rewrite)
constexpr int kGainRecords = 128;  // ramp starts of one channel kept for the window
constexpr int kSnapEvery = 512;    // frames between snapshots of the master path's state
constexpr int kSnapExtra = 32;     // snapshots beyond the window's share, for forced ones
constexpr int kSnapUnits = 4;      // master units of the largest state one snapshot holds
constexpr int kSpares = 4;         // spare resamplers of a rate group

// ---------------------------------------------------------------------------
// Effect units

struct Unit {
    FMOD_DSP_TYPE type{};
    int nparams = 0;
    std::atomic<float> params[4];       // written by the API thread, read once per block
    std::unique_ptr<DspKernel> kernel;  // mixing thread after creation
    // The path it was attached to (0 master, 1 + channel index), -1 none.
    // The API thread's (the System's), the one record of it there.
    int path = -1;
    // The path the mix runs it in, -1 none: it lags `path` by the commands
    // in flight and by a fade out.  Mixing thread.
    int mix_path = -1;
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

    // With `given`, slot i runs with the parameters given[i], not its unit's
    // current ones (the master path run again for a rewrite).
    void process(float *buf, int frames, float *dry, const float (*given)[4] = nullptr) noexcept;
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
    int group = -1;            // kStart: the stream's rate group (group_of), -1 none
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

// A channel's gain as accumulate() moves it: the state before a frame.
struct GainState {
    float gain = 1.0f, target = 1.0f, step = 0.0f;
    int left = 0;
    bool operator==(const GainState &o) const {
        return gain == o.gain && target == o.target && step == o.step && left == o.left;
    }
};

// What a rewrite keeps of a channel (mixing thread): its audio before its
// volume, and the points where its gain trajectory was set (its start and
// each ramp start), in its own frame count (mix frames, or its rate group's).
// Between two records the trajectory follows from the earlier one alone.
struct ChannelKeep {
    struct Record {
        uint64_t frame;   // the state holds before this frame
        uint64_t mix_at;  // a rewrite from this mix frame on starts at or after `frame`
        GainState state;
    };
    // cap stereo frames, frame x at x % cap: as floats, or as the 16-bit
    // samples of a ring that holds them (`pcm16`, summed straight from the
    // ring: half the bytes to keep), in the same memory.
    std::unique_ptr<float[]> audio;
    size_t cap = 0;
    bool pcm16 = false;
    int16_t *audio16() const { return reinterpret_cast<int16_t *>(audio.get()); }
    uint64_t end = 0;  // the next frame to keep
    Record records[kGainRecords];
    int first = 0, count = 0;  // a ring, oldest first

    template <typename T>
    void put(const T *src, size_t n) noexcept;
    void put_zeros(size_t n) noexcept;
    // From 16-bit samples to floats, what is kept kept (the channel's frames
    // go through units from now).  Until its next start a keep stays floats.
    void widen() noexcept;
    const Record &record(int k) const { return records[(first + k) % kGainRecords]; }
};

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
// summed at that rate in chunks of kGroupChunk frames, and the sum goes
// through one resampler to the mix rate.  The chunks sit at fixed frames of
// the group's own count, and a mix() call sums those that reach to the group's
// lead past the last frame it serves (and more, should the resampled frames
// still run short): so what is summed before a change depends only on the mix
// frames served before it, never on how the calls were cut.
//
// The resampler's state (its filter history and the frames it holds back) is
// soxr's own and cannot be copied: a checkpoint of the mixer cannot restore a
// group's resampler, only every field here.
struct RateGroup {
    // API thread, while the slot is free; fixed once a stream names the group.
    int rate = 0;  // Hz, 0 for a free slot
    soxr_t resampler = nullptr;
    std::unique_ptr<float[]> in;   // kGroupBatch stereo frames at `rate`
    std::unique_ptr<float[]> out;  // out_cap stereo frames at the mix rate
    size_t out_cap = 0;            // frames
    long lead = 0;  // frames at `rate`: the most the summed chunks run ahead of the mix

    // Mixing thread.
    bool live = false;                // a channel of the group has started
    size_t out_pos = 0, out_len = 0;  // frames in `out` served and held
    uint64_t chunks = 0;              // chunks summed
    uint64_t served = 0;              // frames at the mix rate handed to the mix

    // Mixing again (the mixer keeps a window).  A change is added to what the
    // resampler made as (new gain - old gain) x the kept audio, resampled by a
    // spare made the same way, fed from a frame P on the rate's period (P x
    // out_period / in_period is then the output frame its first output stands
    // for: resampling is linear, and exact on the period).  API thread at
    // claim; mixing thread after.
    bool rewritable = false;  // the window's reach fits what is kept
    long in_period = 0, out_period = 0;
    long tail = 0;  // output frames a change reaches past its last input's
    struct Spare {
        soxr_t resampler = nullptr;
        std::atomic<int> state{0};  // 0 clean (mixing thread may take it), 1 used (API clears)
    };
    Spare spares[kSpares];
    uint64_t live_at = 0;            // the mix frame of output frame 0
    std::unique_ptr<float[]> delta;  // delta_cap stereo frames at `rate`: the change
    size_t delta_cap = 0;
    std::unique_ptr<float[]> fix;  // fix_cap stereo frames: the spare's output
    size_t fix_cap = 0;
    // Corrections of output frames not yet served: output frame o at o % fix_cap,
    // up to pending_end (added and cleared as they are served).
    std::unique_ptr<float[]> pending;
    uint64_t pending_end = 0;
    // What the spare made of a change before the output frame it starts at
    // (left out of the mix): output frame o at o % fix_cap, up to aside_end.
    std::unique_ptr<float[]> aside;
    uint64_t aside_end = 0;
};

// The master path's state before a frame, and the parameters its units ran
// with from there to the next snapshot.  Mixing thread.
struct MasterSnap {
    uint64_t frame = 0;
    int count = 0;
    Path::Slot slots[kMixSlotsPerPath];
    float params[kMixSlotsPerPath][4];
    size_t state_at[kMixSlotsPerPath];  // offsets of each kernel's state in the arena
    bool whole = false;                 // every kernel's state fitted
    SafetyLimiter limiter;
};

class Mixer {
public:
    ~Mixer();
    // API thread, at init: allocates everything the mixing thread will use,
    // with a window of `window` frames kept for rewrite() (0: none).
    // `volumes` outlives the mixer.
    void init(const VolumeTargets *volumes, int rate, int block, int channels, int window = 0);
    // API thread, at a stream's open: the rate group for a stream at `rate`
    // (made now, resampler and buffers, if new: *made says so), or -1 when it
    // is the mix rate, too fast, or every group is taken by other rates.
    int claim_group(int rate, bool *made);
    // API thread: frees group g, made by claim_group for an open that then
    // failed: no stream names it, and the mix has never touched it.
    void release_group(int g) noexcept;
    // API thread: the group that resamples the streams whose rings hold
    // frames at `rate`, or -1.
    int group_of(int rate) const noexcept;
    // Mixing thread.  Mixes one block into `out` (block x 2 floats, clipped to [-1, 1]).
    void mix(float *out) noexcept { mix(out, block_); }
    // Mixing thread.  Mixes the next `frames` frames, 1 to block(), into `out`;
    // how the frames are cut into calls does not change them.
    void mix(float *out, int frames) noexcept;
    // Mixing thread.  Call once the block from mix() has been handed to the output.
    void delivered() noexcept;
    // Mixing thread.  Applies every queued command now.
    void drain() noexcept;
    // The thread that mixes is done for good (its main loop stopped, its
    // pacing ended): the next call of mix(), delivered() or drain() may come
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
    // Mixing thread: every volume call so far takes effect at frames_mixed,
    // a rate group's channels' too (their chunks summed ahead of the mix are
    // corrected through a spare resampler; without a spare, or without a
    // window, they take it at the group's next chunk).
    void take_volumes_now() noexcept;
    // API thread (FMOD_System_Update): makes the spare resamplers that rewrites
    // used clean again (soxr_clear may allocate, so never on the mixing thread).
    void tidy() noexcept;
    // Mixing thread: rewrites so far that left a rate group's change to the
    // normal path, every spare of the group being in use (tests, figures).
    uint64_t rewrite_fallbacks() const { return fallbacks_; }
    // The frames at its rate that rate group g's chunks run ahead of the
    // mix, and by which its streams wait before their first (tests).
    long group_lead(int g) const { return groups_[g].lead; }

    std::atomic<uint64_t> frames_mixed{0};    // mixing thread writes
    std::atomic<uint64_t> underruns{0};       // mixing thread: blocks a playing ring ran dry in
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
    // `at` is the first frame's number in the channel's count (mix frames, or
    // its group's); `mix_at` the first mix frame a rewrite could start at and
    // reach it (see ChannelKeep::Record).
    void mix_channel(size_t i, float *dst, int frames, uint64_t at = 0,
                     uint64_t mix_at = 0) noexcept;
    // The ring of `m` lacked `n` frames of a call: counted as an underrun and
    // owed, unless the stream has ended.
    void ran_dry(MixChannel &m, size_t n) noexcept;
    // Sums the group's next `chunks` chunks (kGroupBatch frames at most) in
    // one pass and resamples them into the group's `out`.
    void step_group(int g, size_t chunks) noexcept;

    // Rewrites (mixer_rewrite.cpp).
    void init_window(int channels);          // API thread, at init
    void init_group_window(RateGroup &grp);  // API thread, at claim_group
    void keep_record(size_t i, uint64_t frame, uint64_t mix_at, const GainState &st) noexcept;
    // A unit command that changes the master path, now or as a snapshot
    // holds it (a unit that faded out of it going elsewhere).
    bool touches_master(const Unit *u, int path) const noexcept;
    void take_snapshot(uint64_t frame, const float (*params)[4]) noexcept;
    void save_master(MasterSnap &s) noexcept;
    void restore_master(const MasterSnap &s) noexcept;
    const MasterSnap &snap(int k) const { return snaps_[size_t((snap_first_ + k) % snap_cap_)]; }
    MasterSnap &snap(int k) { return snaps_[size_t((snap_first_ + k) % snap_cap_)]; }
    unsigned char *arena(const MasterSnap &s) {
        return arena_.get() + size_t(&s - snaps_.get()) * arena_bytes_;
    }
    // The gains of channel i's kept trajectory over frames [a, b) into g, and
    // its state before a (records at a not applied).
    void old_gains(size_t i, uint64_t a, uint64_t b, float *g, GainState *before) const noexcept;
    // Channel i's change from `f0` on (its own count) into `dst` (stereo from
    // frame `base`): (new gain - old gain) x its kept audio, the new
    // trajectory recorded and made the channel's.  False when nothing changed.
    bool change_channel(size_t i, uint64_t f0, uint64_t end, uint64_t mix_from, float *dst,
                        uint64_t base, size_t dst_cap, bool ring) noexcept;
    // Group g's change from mix frame `from`, on the group's frame that
    // `from` stands for.  False when it cannot be made now (the normal path
    // takes it on).
    bool change_group(int g, uint64_t from) noexcept;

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
    uint64_t delivered_seq_ = 0;

    // The window (window_ > 0).  Mixing thread after init.
    std::vector<ChannelKeep> keep_;
    std::unique_ptr<float[]>
        kept_sum_;  // kept_cap_ stereo frames: the pre-master sum, frame x at x % kept_cap_
    size_t kept_cap_ = 0;
    std::unique_ptr<MasterSnap[]> snaps_;
    int snap_cap_ = 0, snap_first_ = 0, snap_count_ = 0;
    std::unique_ptr<unsigned char[]> arena_;  // arena_bytes_ per snapshot
    size_t arena_bytes_ = 0;
    uint64_t floor_ = 0;  // no rewrite reaches before this mix frame (a start, a master change)
    std::unique_ptr<float[]> old_g_, new_g_, work_;  // scratch: gains, a run of the master path
    size_t scratch_ = 0;                             // frames of each
    uint64_t fallbacks_ = 0;
    uint64_t call_end_ = 0;  // the mix frame the current mix() call ends at

    void keep_sum(uint64_t at, const float *sum, int frames) noexcept;
};

}  // namespace fmodex
