// mixer.cpp - the mix: one block at a time, each playing channel's frames
// through its units and its ramped volume into a float sum, then the master
// units, then one clip pass.  Everything here runs on the mixing thread and
// uses only what Mixer::init allocated.
#include <time.h>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace fmodex {

long long monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// ---------------------------------------------------------------------------
// Paths

bool Path::add(Unit *u) noexcept {
    for (int i = 0; i < count; ++i) {
        if (slots[i].unit == u) {  // still fading out of this path: turn it round
            slots[i].dir = +1;
            return true;
        }
    }
    if (count == kMixSlotsPerPath) {
        // Full of units on their way out (the API side bounds the active ones
        // to half the slots): the oldest of them goes at once.
        for (int i = 0; i < count; ++i) {
            if (slots[i].dir < 0) {
                slots[i].unit->mix_path = -1;
                drop(slots[i].unit);
                break;
            }
        }
        if (count == kMixSlotsPerPath) return false;
    }
    u->kernel->reset();
    slots[count++] = {u, 0, +1};
    return true;
}

void Path::remove(Unit *u) noexcept {
    for (int i = 0; i < count; ++i)
        if (slots[i].unit == u) slots[i].dir = -1;
}

void Path::drop(Unit *u) noexcept {
    int j = 0;
    for (int i = 0; i < count; ++i)
        if (slots[i].unit != u) slots[j++] = slots[i];
    count = j;
}

void Path::process(float *buf, int frames, float *dry) noexcept {
    int j = 0;
    for (int i = 0; i < count; ++i) {
        Slot &s = slots[i];
        Unit *u = s.unit;
        float params[4];
        for (int p = 0; p < u->nparams; ++p)
            params[p] = u->params[p].load(std::memory_order_relaxed);
        if (s.dir == 0) {
            u->kernel->process(buf, frames, params);
            slots[j++] = s;
            continue;
        }
        // Crossfade between what came in and what the unit makes of it, in frames,
        // so that a unit going in or out makes no step.
        std::memcpy(dry, buf, size_t(frames) * 2 * sizeof(float));
        u->kernel->process(buf, frames, params);
        int fade = s.fade;
        for (int f = 0; f < frames; ++f) {
            fade = std::clamp(fade + s.dir, 0, kFadeFrames);
            float w = float(fade) * (1.0f / kFadeFrames);
            buf[2 * f] = dry[2 * f] + w * (buf[2 * f] - dry[2 * f]);
            buf[2 * f + 1] = dry[2 * f + 1] + w * (buf[2 * f + 1] - dry[2 * f + 1]);
        }
        s.fade = fade;
        if (s.dir > 0 && fade == kFadeFrames) s.dir = 0;
        if (s.dir < 0 && fade == 0) {
            u->mix_path = -1;  // out: not kept
            continue;
        }
        slots[j++] = s;
    }
    count = j;
}

// ---------------------------------------------------------------------------
// The mixer

namespace {

// A sample as the mix sees it: 16-bit ones scaled to [-1, 1) (exactly, by a
// power of two, so the sum is the same as from a float copy).
inline float sample(float v) {
    return v;
}
inline float sample(int16_t v) {
    return float(v) * (1.0f / 32768.0f);
}

// Adds `frames` stereo frames of `src` times the channel's gain into `sum`,
// moving the gain along its ramp frame by frame.  A null `src` is silence:
// only the ramp moves.
template <typename T>
void accumulate(float *__restrict sum, const T *__restrict src, int frames,
                MixChannel &m) noexcept {
    float gain = m.gain;
    int left = m.ramp_left;
    int f = 0;
    for (; f < frames && left > 0; ++f) {
        gain = --left == 0 ? m.ramp_target : gain + m.ramp_step;
        if (src) {
            sum[2 * f] += sample(src[2 * f]) * gain;
            sum[2 * f + 1] += sample(src[2 * f + 1]) * gain;
        }
    }
    m.gain = gain;
    m.ramp_left = left;
    if (gain == 0.0f || !src) return;
    for (int i = 2 * f; i < 2 * frames; ++i) sum[i] += sample(src[i]) * gain;
}

// Sums up to `frames` frames straight from the ring, in its (at most two)
// runs; returns the frames it had.
template <typename T>
size_t sum_from(StereoRing<T> &ring, float *sum, size_t frames, MixChannel &m) noexcept {
    size_t done = 0;
    while (done < frames) {
        const T *run = nullptr;
        const size_t n = ring.read_span(&run, frames - done);
        if (n == 0) break;
        accumulate(sum + 2 * done, run, int(n), m);
        ring.consume(n);
        done += n;
    }
    return done;
}

// Copies up to `frames` frames out of a 16-bit ring as float; returns how many.
size_t read_float(FrameRing16 &ring, float *dst, size_t frames) noexcept {
    size_t done = 0;
    while (done < frames) {
        const int16_t *run = nullptr;
        const size_t n = ring.read_span(&run, frames - done);
        if (n == 0) break;
        for (size_t i = 0; i < 2 * n; ++i) dst[2 * done + i] = sample(run[i]);
        ring.consume(n);
        done += n;
    }
    return done;
}

}  // namespace

void Mixer::init(System *sys, int rate, int block, int channels) {
    sys_ = sys;
    rate_ = rate;
    block_ = block;
    chans_.assign(size_t(channels), MixChannel{});
    paths_ = std::vector<Path>(size_t(channels) + 1);
    sum_.reset(new float[size_t(block) * 2]());
    chan_.reset(new float[size_t(block) * 2]());
    dry_.reset(new float[size_t(block) * 2]());
}

void Mixer::apply(const Command &c) noexcept {
    switch (c.kind) {
    case Command::kStart: {
        MixChannel &m = chans_[size_t(c.channel)];
        m.stream = c.stream;
        m.gain = m.ramp_target = 1.0f;
        m.ramp_left = 0;
        playing.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    case Command::kAddUnit:
        forget_deferred(c.unit);
        if (c.unit->mix_path >= 0 && c.unit->mix_path != c.path) {
            if (deferred_count_ < kMaxDeferred) {
                deferred_[deferred_count_++] = {c.unit, c.path};
                break;
            }
            paths_[size_t(c.unit->mix_path)].drop(c.unit);  // no room to wait: out at once
        }
        if (paths_[size_t(c.path)].add(c.unit)) c.unit->mix_path = c.path;
        break;
    case Command::kRemoveUnit:
        forget_deferred(c.unit);
        if (c.unit->mix_path >= 0) paths_[size_t(c.unit->mix_path)].remove(c.unit);
        break;
    }
}

void Mixer::forget_deferred(Unit *u) noexcept {
    int j = 0;
    for (int i = 0; i < deferred_count_; ++i)
        if (deferred_[i].unit != u) deferred_[j++] = deferred_[i];
    deferred_count_ = j;
}

void Mixer::start_deferred() noexcept {
    int j = 0;
    for (int i = 0; i < deferred_count_; ++i) {
        Deferred d = deferred_[i];
        if (d.unit->mix_path >= 0) {
            deferred_[j++] = d;  // still fading out
            continue;
        }
        if (paths_[size_t(d.path)].add(d.unit)) d.unit->mix_path = d.path;
    }
    deferred_count_ = j;
}

void Mixer::mix(float *out, int frames) noexcept {
#if defined(__SSE__)
    // Flush denormals to zero (FTZ) and treat denormal inputs as zero (DAZ).
    _mm_setcsr(_mm_getcsr() | 0x8040);
#endif
    Command c;
    while (queue_.pop(c)) apply(c);
    if (deferred_count_) start_deferred();

    seen_volume_seq_ = sys_->volume_seq.load(std::memory_order_acquire);
    float *sum = sum_.get();
    float *buf = chan_.get();
    std::memset(sum, 0, size_t(frames) * 2 * sizeof(float));

    Channel *api = sys_->channels.get();
    for (size_t i = 0; i < chans_.size(); ++i) {
        MixChannel &m = chans_[i];
        Path &p = paths_[i + 1];
        if (!m.stream) {
            // Idle, but units going in or out of it still move through their fades.
            if (p.count) {
                std::memset(buf, 0, size_t(frames) * 2 * sizeof(float));
                p.process(buf, frames, dry_.get());
            }
            continue;
        }
        Stream *s = m.stream;
        const float target = api[i].target.load(std::memory_order_relaxed);
        if (target == 0.0f && m.gain == 0.0f && m.ramp_left == 0 && !p.count) {
            // Silent with nothing to feed: keep its place in the loop only.
            const size_t kept =
                s->pcm16 ? s->ring16.skip(size_t(frames)) : s->ring.skip(size_t(frames));
            if (kept < size_t(frames) && !s->finished.load(std::memory_order_acquire))
                underruns.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (target != m.ramp_target) {
            m.ramp_target = target;
            m.ramp_step = (target - m.gain) / kRampFrames;
            m.ramp_left = kRampFrames;
        }
        if (p.count) {
            size_t got = s->pcm16 ? read_float(s->ring16, buf, size_t(frames))
                                  : s->ring.read(buf, size_t(frames));
            if (got < size_t(frames)) {
                std::memset(buf + 2 * got, 0, (size_t(frames) - got) * 2 * sizeof(float));
                if (!s->finished.load(std::memory_order_acquire))
                    underruns.fetch_add(1, std::memory_order_relaxed);
            }
            p.process(buf, frames, dry_.get());
            accumulate(sum, buf, frames, m);
            continue;
        }
        // No units: summed straight from the ring.
        const size_t done = s->pcm16 ? sum_from(s->ring16, sum, size_t(frames), m)
                                     : sum_from(s->ring, sum, size_t(frames), m);
        if (done < size_t(frames)) {
            // What the ring lacked is silence; the ramp moves on through it.
            accumulate(sum + 2 * done, static_cast<const float *>(nullptr),
                       int(size_t(frames) - done), m);
            if (!s->finished.load(std::memory_order_acquire))
                underruns.fetch_add(1, std::memory_order_relaxed);
        }
    }

    Path &master = paths_[0];
    if (master.count) master.process(sum, frames, dry_.get());
    safety_.process(sum, frames, rate_);

    // The one clip pass; a NaN (which no clip catches) goes out as silence.
    for (int i = 0; i < frames * 2; ++i) {
        const float v = sum[i];
        out[i] = v == v ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
    frames_mixed.store(frames_mixed.load(std::memory_order_relaxed) + uint64_t(frames),
                       std::memory_order_relaxed);
}

void Mixer::handed() noexcept {
    if (seen_volume_seq_ != handed_seq_) {
        handed_seq_ = seen_volume_seq_;
        applied_ns.store(monotonic_ns(), std::memory_order_relaxed);
        volume_applied.store(handed_seq_, std::memory_order_release);
    }
}

}  // namespace fmodex
