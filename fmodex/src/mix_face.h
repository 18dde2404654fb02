// mix_face.h - what an output sees of the mix: the next frames, their hand-off
// to the server, and, for an output that keeps a long queue at the server,
// the queued window mixed again from a chosen frame after a volume change,
// and, for one that mixes each cycle as the server asks, a volume call taken
// at the frame being mixed on every channel (take_volumes_now).
// Outputs include this and never mixer.h.
//
// Which thread calls what: rate() and block() any thread; volume_calls() any
// thread; everything else the mixing thread (the output's, output.h).
#pragma once

#include <cstdint>

namespace fmodex {

class Mixer;

class MixFace {
public:
    MixFace() = default;
    explicit MixFace(Mixer *mixer) : mixer_(mixer) {}
    explicit operator bool() const { return mixer_ != nullptr; }

    int rate() const noexcept;   // Hz
    int block() const noexcept;  // frames: the most that one mix() call makes

    // The next `frames` frames (1 to block()) into `out`, stereo floats in
    // [-1, 1]: frames mixed() to mixed() + frames - 1.  How the frames are
    // cut into calls does not change them.
    void mix(float *out, int frames) noexcept;
    void mix(float *out) noexcept { mix(out, block()); }
    // The frames mixed so far have been handed to the server (the moment
    // that times a volume call's way to the output).
    void delivered() noexcept;
    // Applies the queued structure changes now (when nothing pulls the mix).
    void drain() noexcept;
    // The thread that mixes is done for good; the next mixing call may come
    // from another thread (Mixer::hand_over).
    void hand_over() noexcept;

    // Frames mixed since init: the next mix() starts at this frame.
    uint64_t mixed() const noexcept;
    // Volume calls made so far (any thread), and those that the frames mixed
    // or rewritten so far already carry.  A difference is a change that no
    // mixed frame has yet.
    uint64_t volume_calls() const noexcept;
    uint64_t volume_calls_mixed() const noexcept;

    // Frames behind mixed() that rewrite() can mix again: the window the
    // output asked the mixer to keep (Output::window_frames), 0 for none.
    int window() const noexcept;
    // Mixes the frames from `from` up to mixed() again, every volume call
    // made so far taking effect at `from` (its ramp starting there; on a
    // channel in a rate group, at the group's frame that `from` stands for,
    // the chunks its group summed from there corrected), into
    // `out` (at most `max_frames` stereo frames); the frames after mixed()
    // carry the change as if it had been made at `from`.  A `from` before the
    // window starts at the window's first frame.  Returns the frames made and
    // the first frame's number in *start; 0 when `from` is at or past mixed().
    //
    // The window's first frame is also no earlier than the last channel start
    // or change of the master path's units, nor than mixed() - max_frames.  A
    // channel in a rate group whose spare resamplers are all in use (made
    // clean again by each FMOD_System_Update), or whose rate has no common
    // period with the mix rate under 20 ms, takes the change as it would
    // without a rewrite: at the next frames its group sums.  Costs about a
    // tenth of a millisecond for 150 ms of 36 channels.
    int rewrite(uint64_t from, float *out, int max_frames, uint64_t *start) noexcept;

    // Every volume call made so far takes effect at mixed(), on a channel in
    // a rate group too: the frames its group summed ahead of the mix (the
    // frames its resampler holds back, a few ms) are corrected from the
    // group's frame that mixed() stands for, through a spare resampler, and
    // the output carries the change from mixed() on.  Needs a window (the
    // kept audio it corrects from); without one, or without a spare, a
    // group takes the change at the next frames it sums.  Writes no frames.
    void take_volumes_now() noexcept;

private:
    Mixer *mixer_ = nullptr;
};

}  // namespace fmodex
