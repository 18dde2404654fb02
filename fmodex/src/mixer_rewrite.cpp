// mixer_rewrite.cpp - mixing the kept window again after a volume change.
//
// What does not depend on the volumes is kept for the window as it is mixed:
// each channel's audio before its volume (ChannelKeep), the sum that went into
// the master path, and the master path's state every kSnapEvery frames (and
// at every change of its units or parameters).  A rewrite adds each changed
// channel's (new gain - old gain) x its kept audio to the kept sum (a rate
// group's change through a spare resampler, from the group's frame that the
// first changed frame stands for), runs the master path again from the
// snapshot at or before the first changed frame, and leaves everything as if
// the change had been made there from the start.  Mixing thread, but init_window, init_group_window
// and tidy (API thread).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numeric>

#include "denormals.h"
#include "dsp_compressor.h"
#include "mixer.h"
#include "stream.h"

namespace fmodex {

namespace {

// One frame of a gain trajectory, as accumulate() moves it: the gain the frame gets.
inline float step_gain(GainState &s) noexcept {
    if (s.left > 0) s.gain = --s.left == 0 ? s.target : s.gain + s.step;
    return s.gain;
}

// The output frames after which a change of one input frame has died away
// (below 1e-9 of it), counted from that input frame's place in the output:
// an impulse run through a resampler made the same way.
long measure_tail(int rate, int mix_rate) {
    soxr_t r = make_resampler(rate, mix_rate);
    if (!r) return 0;
    constexpr size_t kIn = 256, kOut = 65536;
    std::unique_ptr<float[]> in(new (std::nothrow) float[kIn * 2]());
    std::unique_ptr<float[]> out(new (std::nothrow) float[kOut * 2]);
    long last = 0;
    if (in && out) {
        in[0] = in[1] = 1.0f;
        size_t got = 0;
        for (int steps = 0; got < kOut / 2 && steps < 4096; ++steps) {
            size_t idone = 0, odone = 0;
            soxr_process(r, in.get(), kIn, &idone, out.get() + 2 * got, kOut - got, &odone);
            in[0] = in[1] = 0.0f;
            got += odone;
        }
        for (size_t o = 0; o < got; ++o)
            if (std::fabs(out[2 * o]) > 1e-9f) last = long(o);
    }
    soxr_delete(r);
    return last + 64;
}

constexpr size_t kFeed = 256;  // frames handed to a spare resampler per step
const float kZeros[2 * kFeed] = {};

}  // namespace

void Mixer::init_window(int channels) {
    // A channel's audio reaches from the window's first frame (or, in a rate
    // group, two periods and the group's lead before the frame a change lands
    // on) to the last frame summed.
    const size_t span = size_t(window_) + size_t(block_);
    // Whole cache lines from a whole block on (see keep_copy).  A quarter
    // more and 1024 frames serve a group's lead and periods at rates up to
    // 1.25 x the mix rate (init_group_window checks); no more, so that a
    // small window's keeps stay in a core's cache (36 channels of 4096 frames
    // more did not: the window cost a third of the native output's mixing).
    const size_t cap = (span + span / 4 + 1024 + 63) / 64 * 64;
    keep_.resize(size_t(channels));
    for (ChannelKeep &k : keep_) {
        k.audio.reset(new float[cap * 2]());
        k.cap = cap;
    }
    // The sum from the oldest snapshot a rewrite may start at.
    kept_cap_ = span + size_t(block_) + kSnapEvery;
    kept_sum_.reset(new float[kept_cap_ * 2]());
    snap_cap_ = window_ / kSnapEvery + 3 + kSnapExtra;
    snaps_.reset(new MasterSnap[size_t(snap_cap_)]);
    arena_bytes_ = kSnapUnits * (Compressor::max_state_bytes(rate_) + 512);
    arena_.reset(new unsigned char[arena_bytes_ * size_t(snap_cap_)]);
    scratch_ = cap;
    old_g_.reset(new float[cap]);
    new_g_.reset(new float[cap]);
    work_.reset(new float[size_t(std::max(block_, kGroupChunk)) * 2]);
}

void Mixer::init_group_window(RateGroup &grp) {
    const long g = std::gcd(grp.rate, rate_);
    grp.in_period = grp.rate / g;
    grp.out_period = rate_ / g;
    // A change is resampled from a frame on the rate's period before it: not
    // when the period is over 20 ms (such a group's changes wait for the mix).
    if (grp.in_period > grp.rate / 50 || keep_.empty()) return;
    const size_t span = size_t(window_) + size_t(block_);
    const size_t need = size_t(std::ceil(double(span) * grp.rate / rate_)) + size_t(grp.lead) +
                        2 * size_t(grp.in_period) + 4 * kGroupChunk;
    const size_t cap = keep_[0].cap;
    if (need > cap) return;  // faster than the kept audio reaches
    grp.tail = measure_tail(grp.rate, rate_);
    for (RateGroup::Spare &sp : grp.spares) {
        sp.resampler = make_resampler(grp.rate, rate_);
        if (!sp.resampler) return;
    }
    const size_t fix_cap =
        size_t(std::ceil(double(cap) * rate_ / grp.rate)) + size_t(grp.tail) + 4096;
    grp.delta.reset(new (std::nothrow) float[cap * 2]());
    grp.fix.reset(new (std::nothrow) float[fix_cap * 2]());
    grp.pending.reset(new (std::nothrow) float[fix_cap * 2]());
    grp.aside.reset(new (std::nothrow) float[fix_cap * 2]());
    if (!grp.delta || !grp.fix || !grp.pending || !grp.aside) return;
    grp.delta_cap = cap;
    grp.fix_cap = fix_cap;
    grp.rewritable = true;
}

void Mixer::tidy() noexcept {
    for (RateGroup &grp : groups_) {
        for (RateGroup::Spare &sp : grp.spares) {
            if (sp.resampler && sp.state.load(std::memory_order_acquire) == 1) {
                soxr_clear(sp.resampler);  // as made: measured the same as a new one
                sp.state.store(0, std::memory_order_release);
            }
        }
    }
}

void Mixer::keep_record(size_t i, uint64_t frame, uint64_t mix_at, const GainState &st) noexcept {
    ChannelKeep &k = keep_[i];
    if (k.count == kGainRecords) {
        // The oldest goes: no rewrite reaches back before the next one.
        k.first = (k.first + 1) % kGainRecords;
        --k.count;
        floor_ = std::max(floor_, k.record(0).mix_at);
    }
    k.records[(k.first + k.count) % kGainRecords] = {frame, mix_at, st};
    ++k.count;
}

bool Mixer::touches_master(const Unit *u, int path) const noexcept {
    if (path == 0 || u->mix_path == 0) return true;
    for (int k = 0; k < snap_count_; ++k) {
        const MasterSnap &s = snap(k);
        for (int i = 0; i < s.count; ++i)
            if (s.slots[i].unit == u) return true;
    }
    return false;
}

void Mixer::keep_sum(uint64_t at, const float *sum, int frames) noexcept {
    size_t n = size_t(frames);
    while (n > 0) {
        const size_t pos = size_t(at % kept_cap_);
        const size_t run = std::min(n, kept_cap_ - pos);
        std::memcpy(kept_sum_.get() + 2 * pos, sum, run * 2 * sizeof(float));
        sum += 2 * run;
        at += run;
        n -= run;
    }
}

void Mixer::save_master(MasterSnap &s) noexcept {
    const Path &master = paths_[0];
    s.count = master.count;
    std::copy(master.slots, master.slots + master.count, s.slots);
    s.limiter = safety_;
    unsigned char *a = arena(s);
    size_t used = 0;
    s.whole = true;
    for (int i = 0; i < master.count; ++i) {
        const DspKernel &k = *master.slots[i].unit->kernel;
        if (used + k.state_bytes() > arena_bytes_) {
            s.whole = false;  // a rewrite does not start here
            break;
        }
        s.state_at[i] = used;
        used += k.save(a + used);
    }
}

void Mixer::restore_master(const MasterSnap &s) noexcept {
    Path &master = paths_[0];
    master.count = s.count;
    std::copy(s.slots, s.slots + s.count, master.slots);
    const unsigned char *a = arena(s);
    for (int i = 0; i < s.count; ++i) {
        Unit *u = s.slots[i].unit;
        u->mix_path = 0;  // one that faded out since is back until it does again
        u->kernel->restore(a + s.state_at[i]);
    }
    safety_ = s.limiter;
}

void Mixer::take_snapshot(uint64_t frame, const float (*params)[4]) noexcept {
    if (snap_count_ == snap_cap_) {
        snap_first_ = (snap_first_ + 1) % snap_cap_;
        --snap_count_;
    }
    MasterSnap &s = snap(snap_count_++);
    s.frame = frame;
    std::memcpy(s.params, params, sizeof s.params);
    save_master(s);
}

void Mixer::old_gains(size_t i, uint64_t a, uint64_t b, float *g,
                      GainState *before) const noexcept {
    const ChannelKeep &k = keep_[i];
    int r = 0;  // the last record before a (or the first, a start at a)
    while (r + 1 < k.count && k.record(r + 1).frame < a) ++r;
    GainState st = k.record(r).state;
    if (k.record(r).frame < a && st.left > 0) {
        const uint64_t n = std::min<uint64_t>(a - k.record(r).frame, uint64_t(st.left));
        for (uint64_t f = 0; f < n; ++f) step_gain(st);
    }
    *before = st;
    int next = k.record(r).frame < a ? r + 1 : r;
    for (uint64_t x = a; x < b; ++x) {
        while (next < k.count && k.record(next).frame == x) st = k.record(next++).state;
        g[x - a] = step_gain(st);
    }
}

bool Mixer::change_channel(size_t i, uint64_t f0, uint64_t end, uint64_t mix_from, float *dst,
                           uint64_t base, size_t dst_cap, bool ring) noexcept {
    ChannelKeep &k = keep_[i];
    MixChannel &m = chans_[i];
    const float target = volumes_->target(i);
    // Unchanged: heading for the target already, and no ramp started since f0.
    if (target == m.ramp_target && (k.count == 0 || k.record(k.count - 1).frame < f0)) return false;
    const size_t n = size_t(end - f0);
    GainState before;
    old_gains(i, f0, end, old_g_.get(), &before);
    GainState now = before;
    if (target != before.target)
        now = GainState{before.gain, target, (target - before.gain) / kRampFrames, kRampFrames};
    GainState st = now;
    float *ng = new_g_.get();
    for (size_t x = 0; x < n; ++x) ng[x] = step_gain(st);
    const float *og = old_g_.get();
    for (size_t x = 0; x < n;) {
        // A run of frames contiguous in the kept audio and in `dst`.
        const uint64_t f = f0 + x;
        const size_t src_at = size_t(f % k.cap);
        const size_t dst_at = ring ? size_t(f % dst_cap) : size_t(f - base);
        size_t run = std::min(n - x, k.cap - src_at);
        if (ring) run = std::min(run, dst_cap - dst_at);
        float *d = dst + 2 * dst_at;
        if (k.pcm16) {
            const int16_t *a = k.audio16() + 2 * src_at;
            for (size_t j = 0; j < run; ++j) {
                const float dg = ng[x + j] - og[x + j];
                d[2 * j] += dg * (float(a[2 * j]) * (1.0f / 32768.0f));
                d[2 * j + 1] += dg * (float(a[2 * j + 1]) * (1.0f / 32768.0f));
            }
        } else {
            const float *a = k.audio.get() + 2 * src_at;
            for (size_t j = 0; j < run; ++j) {
                const float dg = ng[x + j] - og[x + j];
                d[2 * j] += dg * a[2 * j];
                d[2 * j + 1] += dg * a[2 * j + 1];
            }
        }
        x += run;
    }
    // The new trajectory is the channel's from f0 on.
    while (k.count > 0 && k.record(k.count - 1).frame >= f0) --k.count;
    if (k.count == 0) k.first = 0;
    keep_record(i, f0, mix_from, now);
    m.gain = st.gain;
    m.ramp_target = st.target;
    m.ramp_step = st.step;
    m.ramp_left = st.left;
    return true;
}

bool Mixer::change_group(int g, uint64_t from) noexcept {
    RateGroup &grp = groups_[g];
    if (!grp.rewritable) return false;
    const uint64_t o_from = from > grp.live_at ? from - grp.live_at : 0;
    // The change starts on the group's own frame that output frame o_from
    // stands for (soxr's output is delay-compensated: output frame o is input
    // time o x rate / mix rate), though the chunks from there on were summed
    // already.
    const uint64_t f0 = (o_from * uint64_t(grp.rate) + uint64_t(rate_) - 1) / uint64_t(rate_);
    const uint64_t end = grp.chunks * kGroupChunk;
    if (f0 >= end) return true;  // nothing summed from there: the mix takes it as it comes
    // A period before the change's first frame where there is one: soxr's
    // first output frames after it is made are not quite those of a filter
    // fed silence before (4 % of a change starting on its first frame).
    const uint64_t p0 = f0 / uint64_t(grp.in_period) * uint64_t(grp.in_period);
    const uint64_t p = p0 >= uint64_t(grp.in_period) ? p0 - uint64_t(grp.in_period) : p0;
    bool wanted = false;
    for (size_t i = 0; i < chans_.size(); ++i) {
        const MixChannel &m = chans_[i];
        if (m.group != g || !m.stream) continue;
        const ChannelKeep &k = keep_[i];
        wanted = wanted || volumes_->target(i) != m.ramp_target ||
                 (k.count > 0 && k.record(k.count - 1).frame >= f0);
        if (end - p > grp.delta_cap || (end > k.cap && p < end - k.cap)) return false;
    }
    if (!wanted) return true;
    RateGroup::Spare *spare = nullptr;
    for (RateGroup::Spare &sp : grp.spares)
        if (!spare && sp.state.load(std::memory_order_acquire) == 0) spare = &sp;
    if (!spare) return false;

    const size_t len = size_t(end - p);
    float *delta = grp.delta.get();
    std::memset(delta, 0, len * 2 * sizeof(float));
    for (size_t i = 0; i < chans_.size(); ++i)
        if (chans_[i].group == g && chans_[i].stream)
            change_channel(i, f0, end, from, delta, p, grp.delta_cap, false);

    // The change resampled on its own, from p on, until it has died away.
    const uint64_t p_out = p / uint64_t(grp.in_period) * uint64_t(grp.out_period);
    const uint64_t last_out =
        uint64_t(std::ceil(double(end) * rate_ / grp.rate)) + uint64_t(grp.tail);
    const size_t want = size_t(std::min<uint64_t>(last_out - p_out, grp.fix_cap));
    float *fix = grp.fix.get();
    size_t fed = 0, got = 0;
    for (int steps = 0; got < want && steps < 100000; ++steps) {
        const bool zeros = fed >= len;
        const size_t n = zeros ? kFeed : std::min(kFeed, len - fed);
        size_t idone = 0, odone = 0;
        soxr_process(spare->resampler, zeros ? kZeros : delta + 2 * fed, n, &idone, fix + 2 * got,
                     grp.fix_cap - got, &odone);
        if (!zeros) fed += idone;
        got += odone;
    }
    spare->state.store(1, std::memory_order_release);  // the API thread clears it

    // Frames served go into the kept sum; the others wait until served.
    const auto at = [this, &grp](uint64_t o) {
        return o < grp.served ? kept_sum_.get() + 2 * ((grp.live_at + o) % kept_cap_)
                              : grp.pending.get() + 2 * (o % grp.fix_cap);
    };
    // The filter spreads a change a little before its first frame, onto
    // frames left as they were: that part is set aside, and added once a
    // later change reaches back before it (reckoned from the trajectory that
    // had the earlier change, it takes that part away too).
    float *aside = grp.aside.get();
    const size_t cap = grp.fix_cap;
    if (grp.aside_end > o_from) {
        for (uint64_t o = o_from; o < grp.aside_end; ++o) {
            float *a = aside + 2 * (o % cap);
            float *d = at(o);
            d[0] += a[0];
            d[1] += a[1];
            a[0] = a[1] = 0.0f;
        }
    } else {
        for (uint64_t o = std::max(grp.aside_end, o_from > cap ? o_from - cap : 0); o < o_from; ++o)
            aside[2 * (o % cap)] = aside[2 * (o % cap) + 1] = 0.0f;
    }
    grp.aside_end = o_from;
    for (size_t j = 0; j < got; ++j) {
        const uint64_t o = p_out + j;
        const float *f = fix + 2 * j;
        float *d = o < o_from ? aside + 2 * (o % cap) : at(o);
        d[0] += f[0];
        d[1] += f[1];
    }
    grp.pending_end = std::max(grp.pending_end, p_out + got);
    return true;
}

int Mixer::rewrite(uint64_t from, float *out, int max_frames, uint64_t *start) noexcept {
    mixing_.enter();
    const DenormalsOff denormals_off;
    const uint64_t mixed = frames_mixed.load(std::memory_order_relaxed);
    if (start) *start = from;
    if (!window_ || max_frames <= 0 || snap_count_ == 0) return 0;
    // How far back: the window, the floor, the kept sum, and what `out` holds.
    uint64_t lo = floor_;
    if (mixed > uint64_t(window_)) lo = std::max(lo, mixed - uint64_t(window_));
    if (mixed > uint64_t(max_frames)) lo = std::max(lo, mixed - uint64_t(max_frames));
    const uint64_t sum_floor = mixed > kept_cap_ ? mixed - kept_cap_ : 0;
    int k0 = 0;
    while (k0 < snap_count_ && (!snap(k0).whole || snap(k0).frame < sum_floor)) ++k0;
    if (k0 == snap_count_) return 0;
    from = std::max(from, std::max(lo, snap(k0).frame));
    if (start) *start = from;
    if (from >= mixed) return 0;
    const uint64_t calls = volumes_->calls();  // the targets read after this carry these calls

    for (size_t i = 0; i < chans_.size(); ++i)
        if (chans_[i].stream && chans_[i].group < 0)
            change_channel(i, from, mixed, from, kept_sum_.get(), 0, kept_cap_, true);
    for (int g = 0; g < kMaxRateGroups; ++g)
        if (groups_[g].live && !change_group(g, from)) ++fallbacks_;
    seen_volume_seq_ = calls;

    // The master path again, from the last whole snapshot at or before `from`.
    int k = k0;
    for (int j = k0; j < snap_count_; ++j)
        if (snap(j).frame <= from && snap(j).whole) k = j;
    restore_master(snap(k));
    Path &master = paths_[0];
    float *w = work_.get();
    for (int j = k; j < snap_count_; ++j) {
        MasterSnap &s = snap(j);
        if (j > k) save_master(s);  // its state on the new trajectory; its parameters stay
        // A unit that fades out within the stretch leaves the path: the
        // parameters follow the units, not their places.
        float params[kMixSlotsPerPath][4];
        std::memcpy(params, s.params, sizeof params);
        int count = master.count;
        const uint64_t stop = j + 1 < snap_count_ ? snap(j + 1).frame : mixed;
        for (uint64_t x = s.frame; x < stop;) {
            if (master.count != count) {
                for (int a = 0; a < master.count; ++a)
                    for (int b = 0; b < s.count; ++b)
                        if (s.slots[b].unit == master.slots[a].unit)
                            std::memcpy(params[a], s.params[b], sizeof params[a]);
                count = master.count;
            }
            const size_t pos = size_t(x % kept_cap_);
            const size_t n = std::min(
                {size_t(stop - x), size_t(std::max(block_, kGroupChunk)), kept_cap_ - pos});
            std::memcpy(w, kept_sum_.get() + 2 * pos, n * 2 * sizeof(float));
            if (master.count) master.process(w, int(n), dry_.get(), params);
            safety_.process(w, int(n), rate_);
            for (size_t f = x < from ? size_t(from - x) : 0; f < n; ++f) {
                for (int c = 0; c < 2; ++c) {
                    const float v = w[2 * f + c];
                    out[2 * (x + f - from) + c] = v == v ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
                }
            }
            x += n;
        }
    }
    return int(mixed - from);
}

void Mixer::take_volumes_now() noexcept {
    mixing_.enter();
    if (!window_) return;
    const DenormalsOff denormals_off;
    // A channel at the mix rate takes its call in the next mix() anyway;
    // a group's chunks summed ahead of the mix are corrected from the frame.
    const uint64_t mixed = frames_mixed.load(std::memory_order_relaxed);
    for (int g = 0; g < kMaxRateGroups; ++g)
        if (groups_[g].live && !change_group(g, mixed)) ++fallbacks_;
}

}  // namespace fmodex
