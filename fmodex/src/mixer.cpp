// mixer.cpp - the mix: one block at a time, each playing channel's frames
// through its units and its ramped volume into a float sum, then the master
// units, then one clip pass.  Channels whose streams share a source rate other
// than the mix rate are summed at that rate and resampled once, as one.
// Everything here runs on the mixing thread and uses only what Mixer::init and
// Mixer::claim_group (API thread) allocated, and the volume targets; but for
// the rate groups' claim and release, on the API thread.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "clock.h"
#include "denormals.h"
#include "mixer.h"
#include "stream.h"

namespace fmodex {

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
                take_out(slots[i].unit);
                break;
            }
        }
        if (count == kMixSlotsPerPath) return false;
    }
    u->kernel->set_rate(rate);
    u->kernel->reset();
    slots[count++] = {u, 0, +1};
    return true;
}

void Path::fade_out(Unit *u) noexcept {
    for (int i = 0; i < count; ++i)
        if (slots[i].unit == u) slots[i].dir = -1;
}

void Path::take_out(Unit *u) noexcept {
    int j = 0;
    for (int i = 0; i < count; ++i)
        if (slots[i].unit != u) slots[j++] = slots[i];
    count = j;
}

void Path::process(float *buf, int frames, float *dry, const float (*given)[4]) noexcept {
    int j = 0;
    for (int i = 0; i < count; ++i) {
        Slot &s = slots[i];
        Unit *u = s.unit;
        float params[4];
        for (int p = 0; p < u->nparams; ++p)
            params[p] = given ? given[i][p] : u->params[p].load(std::memory_order_relaxed);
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
    // A 16-bit sample's scale joins the gain: scaling by a power of two is
    // exact, so the sum is the same to the bit, for one multiply less.
    const float g = sample(T(1)) == 1.0f ? gain : gain * sample(T(1));
    for (int i = 2 * f; i < 2 * frames; ++i) sum[i] += float(src[i]) * g;
}

// Sums up to `frames` frames straight from the ring, in its (at most two)
// runs, and keeps them in `keep` (when the mixer keeps a window); returns the
// frames it had.
template <typename T>
size_t sum_from(StereoRing<T> &ring, float *sum, size_t frames, MixChannel &m,
                ChannelKeep *keep) noexcept {
    size_t done = 0;
    while (done < frames) {
        const T *run = nullptr;
        const size_t n = ring.read_span(&run, frames - done);
        if (n == 0) break;
        accumulate(sum + 2 * done, run, int(n), m);
        if (keep) keep->put(run, n);
        ring.consume(n);
        done += n;
    }
    return done;
}

// Takes up to `frames` frames out of the ring into `keep` only (a silent
// channel when the mixer keeps a window); returns how many.
template <typename T>
size_t keep_from(StereoRing<T> &ring, ChannelKeep &keep, size_t frames) noexcept {
    size_t done = 0;
    while (done < frames) {
        const T *run = nullptr;
        const size_t n = ring.read_span(&run, frames - done);
        if (n == 0) break;
        keep.put(run, n);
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

namespace {

// Copies `n` floats into a keep with stores that go around the caches: a
// keep is read only by a rewrite, and a window of 36 of them would otherwise
// push the mix's own data out (and read every line before writing it).  The
// mixer fences once per call (Mixer::mix).  Measured no better for 16-bit
// frames (half the bytes) than a plain copy.  A keep's length is whole cache
// lines, so that the runs of whole blocks stay on whole lines: lines written
// partly by both kinds of store cost many times a plain copy.
template <typename T>
void keep_copy(T *__restrict dst, const T *__restrict src, size_t n) noexcept {
#if defined(__SSE2__)
    constexpr size_t kLane = 16 / sizeof(T);
    for (; n > 0 && reinterpret_cast<uintptr_t>(dst) % 16 != 0; --n) *dst++ = *src++;
    for (; n >= kLane; n -= kLane, dst += kLane, src += kLane)
        _mm_stream_si128(reinterpret_cast<__m128i *>(dst),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
#endif
    for (; n > 0; --n) *dst++ = *src++;
}

}  // namespace

// 16-bit frames go in as they are when the keep holds them so; the mixer
// switches a keep's kind only where a rewrite cannot reach back across.
template <typename T>
void ChannelKeep::put(const T *src, size_t n) noexcept {
    while (n > 0) {
        const size_t at = size_t(end % cap);
        const size_t run = std::min(n, cap - at);
        if constexpr (sizeof(T) == sizeof(int16_t)) {
            if (pcm16) {
                std::memcpy(audio16() + 2 * at, src, run * 2 * sizeof(int16_t));
            } else {
                float *dst = audio.get() + 2 * at;
                for (size_t i = 0; i < 2 * run; ++i) dst[i] = sample(src[i]);
            }
        } else {
            keep_copy(audio.get() + 2 * at, src, run * 2);
        }
        src += 2 * run;
        n -= run;
        end += run;
    }
}
template void ChannelKeep::put(const float *, size_t) noexcept;
template void ChannelKeep::put(const int16_t *, size_t) noexcept;

void ChannelKeep::widen() noexcept {
    // In place, from the end: frame x's float pair covers the 16-bit pairs
    // of frames 2x and 2x + 1, which are already done.
    // Byte copies: the two kinds share the memory.
    unsigned char *p = reinterpret_cast<unsigned char *>(audio.get());
    for (size_t i = 2 * cap; i-- > 0;) {
        int16_t v;
        std::memcpy(&v, p + i * sizeof v, sizeof v);
        const float f = sample(v);
        std::memcpy(p + i * sizeof f, &f, sizeof f);
    }
    pcm16 = false;
}

void ChannelKeep::put_zeros(size_t n) noexcept {
    while (n > 0) {
        const size_t at = size_t(end % cap);
        const size_t run = std::min(n, cap - at);
        if (pcm16)
            std::memset(audio16() + 2 * at, 0, run * 2 * sizeof(int16_t));
        else
            std::memset(audio.get() + 2 * at, 0, run * 2 * sizeof(float));
        n -= run;
        end += run;
    }
}

Mixer::~Mixer() {
    for (RateGroup &g : groups_) {
        if (g.resampler) soxr_delete(g.resampler);
        for (RateGroup::Spare &sp : g.spares)
            if (sp.resampler) soxr_delete(sp.resampler);
    }
}

void VolumeTargets::init(int channels) {
    target_.reset(new std::atomic<float>[size_t(channels)]);
    for (int i = 0; i < channels; ++i) target_[i].store(1.0f, std::memory_order_relaxed);
    calls_.store(0);
    last_call_ns_.store(0);
}

void Mixer::init(const VolumeTargets *volumes, int rate, int block, int channels, int window) {
    volumes_ = volumes;
    window_ = std::max(window, 0);
    rate_ = rate;
    block_ = block;
    chans_.assign(size_t(channels), MixChannel{});
    paths_ = std::vector<Path>(size_t(channels) + 1);
    for (Path &p : paths_) p.rate = float(rate);
    // A channel's buffers serve a mix block or a group's pass.
    const size_t frames = size_t(std::max(block, kGroupBatch));
    sum_.reset(new float[size_t(block) * 2]());
    chan_.reset(new float[frames * 2]());
    dry_.reset(new float[frames * 2]());
    if (window_) init_window(channels);
}

namespace {

// The most that a group's summed frames run ahead of the mix frames it has
// served, in frames at the group's rate: found by running a resampler made the
// same way on silence, chunk by chunk, for the mix's need frame by frame (the
// pattern of soxr's bursts repeats; its first one is the longest wait).
long measure_lead(int rate, int mix_rate) {
    soxr_t r = make_resampler(rate, mix_rate);
    if (!r) return 0;
    std::unique_ptr<float[]> in(new (std::nothrow) float[size_t(kGroupChunk) * 2]());
    std::unique_ptr<float[]> out(new (std::nothrow) float[16384 * 2]);
    long lead = 0;
    if (in && out) {
        uint64_t chunks = 0, made = 0;
        for (uint64_t need = 1; need <= 16384; ++need) {
            for (int steps = 0; made < need && steps < 4096; ++steps) {
                size_t idone = 0, odone = 0;
                soxr_process(r, in.get(), kGroupChunk, &idone, out.get(), 16384, &odone);
                chunks++;
                made += odone;
            }
            const double at = double(need - 1) * rate / mix_rate;  // the need's first frame
            lead = std::max(lead, long(std::ceil(double(chunks * kGroupChunk) - at)));
        }
    }
    soxr_delete(r);
    return lead;
}

}  // namespace

int Mixer::group_of(int rate) const noexcept {
    for (int g = 0; g < kMaxRateGroups; ++g)
        if (groups_[g].rate && groups_[g].rate == rate) return g;
    return -1;
}

void Mixer::release_group(int g) noexcept {
    RateGroup &grp = groups_[g];
    if (grp.resampler) soxr_delete(grp.resampler);
    for (RateGroup::Spare &sp : grp.spares)
        if (sp.resampler) soxr_delete(sp.resampler);
    grp.~RateGroup();
    new (&grp) RateGroup;
}

int Mixer::claim_group(int rate, bool *made) {
    *made = false;
    if (rate == rate_ || rate <= 0 || rate > kMaxGroupRatio * rate_) return -1;
    if (const int g = group_of(rate); g >= 0) return g;
    for (int g = 0; g < kMaxRateGroups; ++g) {
        RateGroup &grp = groups_[g];
        if (grp.rate) continue;
        // soxr hands its output over in bursts of a few hundred frames (one
        // of its transform blocks): room for a whole call's need beside them.
        const size_t cap = size_t(block_) + 16384;
        std::unique_ptr<float[]> in(new (std::nothrow) float[size_t(kGroupBatch) * 2]);
        std::unique_ptr<float[]> out(new (std::nothrow) float[cap * 2]);
        soxr_t r = in && out ? make_resampler(rate, rate_) : nullptr;
        if (!r) return -1;
        grp.resampler = r;
        grp.in = std::move(in);
        grp.out = std::move(out);
        grp.out_cap = cap;
        // 147 frames at 44.1 kHz are 160 at 48 kHz: with a lead of whole such
        // periods, a stream begun on a mix frame is heard from a mix frame.
        // Not when that takes over 20 ms.
        long period = rate / std::gcd(rate, rate_);
        if (period > rate / 50) period = 1;
        grp.lead = (measure_lead(rate, rate_) + period - 1) / period * period;
        grp.rate = rate;
        if (window_) init_group_window(grp);
        *made = true;
        return g;
    }
    return -1;
}

void Mixer::set_path_rate(Path &p, float rate) noexcept {
    p.rate = rate;
    for (int i = 0; i < p.count; ++i) {
        p.slots[i].unit->kernel->set_rate(rate);
        p.slots[i].unit->kernel->reset();
    }
}

void Mixer::apply(const Command &c) noexcept {
    const uint64_t now = frames_mixed.load(std::memory_order_relaxed);
    // The master path is run again from a snapshot by a rewrite: not across
    // a change of its units.  (A channel's units are before what is kept of
    // it, so their changes do not matter.)
    if (window_ && c.kind != Command::kStart &&
        touches_master(c.unit, c.kind == Command::kAddUnit ? c.path : -1))
        floor_ = now;
    switch (c.kind) {
    case Command::kStart: {
        MixChannel &m = chans_[size_t(c.channel)];
        m.stream = c.stream;
        m.group = c.group;
        m.gain = m.ramp_target = 1.0f;
        m.ramp_left = 0;
        m.owed = 0;
        // The channel's units run at the rate its frames come at.
        set_path_rate(paths_[size_t(c.channel) + 1],
                      m.group >= 0 ? float(groups_[m.group].rate) : float(rate_));
        if (window_) {
            // A rewrite reaches back no further than a channel's start.
            ChannelKeep &k = keep_[size_t(c.channel)];
            k.first = k.count = 0;
            k.pcm16 = c.stream->pcm16 && paths_[size_t(c.channel) + 1].count == 0;
            k.end = m.group >= 0 ? groups_[m.group].chunks * kGroupChunk : now;
            keep_record(size_t(c.channel), k.end, now, GainState{});
            floor_ = now;
        }
        if (m.group >= 0) {
            // The group's chunks run ahead of the mix by a varying number of
            // frames.  Every stream of the group waits in silence until the
            // same time after its start, the group's largest lead: streams
            // started one after another keep to the mix frames between their
            // starts, wherever in soxr's bursts each came.
            RateGroup &grp = groups_[m.group];
            if (!grp.live) grp.live_at = now;
            grp.live = true;
            const double now = double(grp.served) * grp.rate / rate_;  // at the group's rate
            const long begin = long(std::ceil(now)) + grp.lead;
            m.wait = std::max(0L, begin - long(grp.chunks * kGroupChunk));
        }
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
            paths_[size_t(c.unit->mix_path)].take_out(c.unit);  // no room to wait: out at once
        }
        if (paths_[size_t(c.path)].add(c.unit)) c.unit->mix_path = c.path;
        break;
    case Command::kRemoveUnit:
        forget_deferred(c.unit);
        if (c.unit->mix_path >= 0) paths_[size_t(c.unit->mix_path)].fade_out(c.unit);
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
        if (window_ && touches_master(d.unit, d.path))
            floor_ = frames_mixed.load(std::memory_order_relaxed);
        if (paths_[size_t(d.path)].add(d.unit)) d.unit->mix_path = d.path;
    }
    deferred_count_ = j;
}

void Mixer::mix_channel(size_t i, float *dst, int frames, uint64_t at, uint64_t mix_at) noexcept {
    MixChannel &m = chans_[i];
    Path &p = paths_[i + 1];
    float *buf = chan_.get();
    Stream *s = m.stream;
    ChannelKeep *keep = window_ ? &keep_[i] : nullptr;
    if (keep && keep->pcm16 && p.count) keep->widen();  // through units now: floats
    const float target = volumes_->target(i);
    int wait = 0;  // frames of this call before the stream's first
    if (m.wait) {
        wait = int(std::min(m.wait, long(frames)));
        m.wait -= wait;
    }
    if (m.owed) m.owed -= s->skip(m.owed);
    if (target == 0.0f && m.gain == 0.0f && m.ramp_left == 0 && !p.count) {
        // Silent with nothing to feed: keep its place in the loop only (and
        // its frames, for a rewrite that turns it up).
        const size_t n = size_t(frames - wait);
        if (keep) {
            keep->put_zeros(size_t(wait));
            const size_t kept =
                s->pcm16 ? keep_from(s->ring16, *keep, n) : keep_from(s->ring, *keep, n);
            if (kept < n) {
                keep->put_zeros(n - kept);
                ran_dry(m, n - kept);
            }
            return;
        }
        const size_t kept = s->skip(n);
        if (kept < n) ran_dry(m, n - kept);
        return;
    }
    if (target != m.ramp_target) {
        m.ramp_target = target;
        m.ramp_step = (target - m.gain) / kRampFrames;
        m.ramp_left = kRampFrames;
        if (keep) keep_record(i, at, mix_at, GainState{m.gain, target, m.ramp_step, kRampFrames});
    }
    if (wait) {  // silence through the units and the ramp, then the stream
        if (p.count) {
            std::memset(buf, 0, size_t(wait) * 2 * sizeof(float));
            p.process(buf, wait, dry_.get());
            accumulate(dst, buf, wait, m);
            if (keep) keep->put(static_cast<const float *>(buf), size_t(wait));
        } else {
            accumulate(dst, static_cast<const float *>(nullptr), wait, m);
            if (keep) keep->put_zeros(size_t(wait));
        }
        dst += 2 * wait;
        frames -= wait;
        if (frames == 0) return;
    }
    if (p.count) {
        size_t got = s->pcm16 ? read_float(s->ring16, buf, size_t(frames))
                              : s->ring.read(buf, size_t(frames));
        if (got < size_t(frames)) {
            std::memset(buf + 2 * got, 0, (size_t(frames) - got) * 2 * sizeof(float));
            ran_dry(m, size_t(frames) - got);
        }
        p.process(buf, frames, dry_.get());
        accumulate(dst, buf, frames, m);
        if (keep) keep->put(static_cast<const float *>(buf), size_t(frames));
        return;
    }
    // No units: summed straight from the ring.
    const size_t done = s->pcm16 ? sum_from(s->ring16, dst, size_t(frames), m, keep)
                                 : sum_from(s->ring, dst, size_t(frames), m, keep);
    if (done < size_t(frames)) {
        // What the ring lacked is silence; the ramp moves on through it.
        accumulate(dst + 2 * done, static_cast<const float *>(nullptr), int(size_t(frames) - done),
                   m);
        if (keep) keep->put_zeros(size_t(frames) - done);
        ran_dry(m, size_t(frames) - done);
    }
}

void Mixer::ran_dry(MixChannel &m, size_t n) noexcept {
    const Stream *s = m.stream;
    if (s->finished.load(std::memory_order_acquire)) return;
    underruns.fetch_add(1, std::memory_order_relaxed);
    m.owed += n;
    if (s->loop_ring_frames) m.owed %= s->loop_ring_frames;  // a whole loop later is the same place
}

void Mixer::step_group(int g, size_t chunks) noexcept {
    RateGroup &grp = groups_[g];
    float *in = grp.in.get();
    const size_t frames = chunks * size_t(kGroupChunk);
    std::memset(in, 0, frames * 2 * sizeof(float));
    const uint64_t at = grp.chunks * kGroupChunk;
    // The next chunk's frames are on their way while this pass is summed.
    for (const MixChannel &m : chans_)
        if (m.group == g && m.stream) m.stream->prefetch(frames, kGroupChunk);
    for (size_t i = 0; i < chans_.size(); ++i)
        if (chans_[i].group == g && chans_[i].stream)
            mix_channel(i, in, int(frames), at, call_end_);
    grp.chunks += chunks;
    if (grp.out_pos) {  // what is left of the last burst goes to the front
        std::memmove(grp.out.get(), grp.out.get() + 2 * grp.out_pos,
                     (grp.out_len - grp.out_pos) * 2 * sizeof(float));
        grp.out_len -= grp.out_pos;
        grp.out_pos = 0;
    }
    for (size_t fed = 0, steps = 0; fed < frames && steps < 64; ++steps) {
        size_t idone = 0, odone = 0;
        soxr_process(grp.resampler, in + 2 * fed, frames - fed, &idone,
                     grp.out.get() + 2 * grp.out_len, grp.out_cap - grp.out_len, &odone);
        fed += idone;
        grp.out_len += odone;
    }
}

void Mixer::drain() noexcept {
    mixing_.enter();
    Command c;
    while (queue_.pop(c)) apply(c);
}

void Mixer::hand_over() noexcept {
    mixing_.release();
    queue_.release_consumer();
    for (MixChannel &m : chans_)
        if (m.stream) m.stream->release_consumer();
}

void Mixer::mix(float *out, int frames) noexcept {
    mixing_.enter();
    const DenormalsOff denormals_off;
    drain();
    if (deferred_count_) start_deferred();

    seen_volume_seq_ = volumes_->calls();
    float *sum = sum_.get();
    float *buf = chan_.get();
    std::memset(sum, 0, size_t(frames) * 2 * sizeof(float));
    const uint64_t at = frames_mixed.load(std::memory_order_relaxed);
    call_end_ = at + uint64_t(frames);

    // Where a change can be mixed again into chunks summed already, a group's
    // summed chunks keep a steady distance ahead of the mix frames it has
    // served: its lead, the most that soxr's bursts ever make it wait for.
    // So each call sums about as many chunks as it serves, in one pass, not
    // none in most calls and a whole burst's in the next.  (Elsewhere a change
    // waits for the chunks not yet summed, and they are summed only as the
    // mix needs them.)  How far that reaches depends on the mix frames served
    // alone.
    size_t due[kMaxRateGroups] = {};
    for (int g = 0; g < kMaxRateGroups; ++g) {
        const RateGroup &grp = groups_[g];
        if (!grp.live || !grp.rewritable) continue;
        const uint64_t reach =
            (grp.served + uint64_t(frames) - 1) * uint64_t(grp.rate) / uint64_t(rate_) +
            uint64_t(grp.lead);
        const uint64_t target = reach / uint64_t(kGroupChunk);
        due[g] = target > grp.chunks ? size_t(target - grp.chunks) : 0;
    }
    // Every ring's next frames are asked for at once, so that their misses
    // overlap rather than stall the sum one channel at a time.
    for (const MixChannel &m : chans_) {
        if (!m.stream) continue;
        // A group's channel: the pass this call sums, or at least the chunk
        // that a call summing on demand starts with.
        const size_t ahead =
            m.group < 0 ? size_t(frames) : std::max<size_t>(due[m.group], 1) * size_t(kGroupChunk);
        m.stream->prefetch(0, std::min(ahead, size_t(kGroupBatch)));
    }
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
        if (m.group < 0) mix_channel(i, sum, frames, at, at);
    }

    // Each group's resampled sum joins the mix.  The chunks a group sums run
    // ahead of the mix by the frames its resampler holds back.
    for (int g = 0; g < kMaxRateGroups; ++g) {
        RateGroup &grp = groups_[g];
        if (!grp.live) continue;
        for (size_t left = due[g]; left;) {
            const size_t n = std::min(left, size_t(kGroupBatch / kGroupChunk));
            step_group(g, n);
            left -= n;
        }
        // The lead covers every burst; a chunk at a time stands guard should
        // soxr ever hold back more (bounded, against one that would not give).
        for (int steps = 0; grp.out_len - grp.out_pos < size_t(frames) && steps < 4096; ++steps)
            step_group(g, 1);
        const size_t n = std::min(size_t(frames), grp.out_len - grp.out_pos);
        const float *src = grp.out.get() + 2 * grp.out_pos;
        for (size_t k = 0; k < 2 * n; ++k) sum[k] += src[k];
        grp.out_pos += n;
        // What rewrites changed of these frames after they were resampled.
        for (uint64_t o = grp.served; o < std::min(grp.served + n, grp.pending_end); ++o) {
            float *fix = grp.pending.get() + 2 * (o % grp.fix_cap);
            sum[2 * (o - grp.served)] += fix[0];
            sum[2 * (o - grp.served) + 1] += fix[1];
            fix[0] = fix[1] = 0.0f;
        }
        grp.served += uint64_t(frames);
    }

    Path &master = paths_[0];
    if (window_) {
        keep_sum(at, sum, frames);
        // The master path's parameters for this call: a new snapshot when they
        // or its units differ from the last one's, or it is due.
        float params[kMixSlotsPerPath][4] = {};
        for (int s = 0; s < master.count; ++s) {
            const Unit *u = master.slots[s].unit;
            for (int q = 0; q < u->nparams; ++q)
                params[s][q] = u->params[q].load(std::memory_order_relaxed);
        }
        bool due = snap_count_ == 0;
        if (!due) {
            const MasterSnap &last = snap(snap_count_ - 1);
            due = at - last.frame >= uint64_t(kSnapEvery) || last.count != master.count;
            for (int s = 0; !due && s < master.count; ++s)
                due = last.slots[s].unit != master.slots[s].unit ||
                      !std::equal(params[s], params[s] + 4, last.params[s]);
        }
        if (due) take_snapshot(at, params);
        if (master.count) master.process(sum, frames, dry_.get(), params);
    } else if (master.count) {
        master.process(sum, frames, dry_.get());
    }
    safety_.process(sum, frames, rate_);

    // The one clip pass; a NaN (which no clip catches) goes out as silence.
    for (int i = 0; i < frames * 2; ++i) {
        const float v = sum[i];
        out[i] = v == v ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    }
#if defined(__SSE2__)
    if (window_) _mm_sfence();  // the keeps' streamed stores, before whoever mixes next
#endif
    frames_mixed.store(frames_mixed.load(std::memory_order_relaxed) + uint64_t(frames),
                       std::memory_order_relaxed);
}

void Mixer::delivered() noexcept {
    mixing_.enter();
    if (seen_volume_seq_ != delivered_seq_) {
        delivered_seq_ = seen_volume_seq_;
        applied_ns.store(monotonic_ns(), std::memory_order_relaxed);
        volume_applied.store(delivered_seq_, std::memory_order_release);
    }
}

}  // namespace fmodex
