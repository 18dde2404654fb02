// test_rewrite.cpp - the kept window mixed again after a volume change: the
// frames rewritten and every frame after them are the mix that had the change
// at the rewrite's first frame from the start.
#include <algorithm>
#include <functional>

#include "mix_face.h"
#include "render.h"
#include "stream.h"
#include "system.h"

namespace fmodex_test {
namespace {

constexpr int kRate = 48000;
constexpr int kWindow = 9600;  // 200 ms
constexpr int kChannels = 4;

// Four loops: two at the mix rate, two that are at 44.1 kHz with `rates`
// (summed and resampled in one group); with `units` a lowpass on the first
// and a highpass on the last; with `compressor` the master compressor well
// into its range, and a lowpass on the master too.
struct MixSetup {
    bool units = false, rates = false, compressor = false;
    int group_rate = 44100;  // the last two loops' with `rates`
};

// Volume calls made once `at` frames are mixed; with `from` >= 0 a rewrite
// from there follows them at once.  `start` is where the rewrite should begin
// (the window's first frame when `from` is before it).  With `filter` >= 0 a
// lowpass goes on that channel first (a filter key: not rewritten).
struct Step {
    long at;
    std::vector<std::pair<int, float>> calls;
    long from = -1;
    long start = -1;
    int filter = -1;
};

class Mix {
public:
    Mix(const TempDir &dir, const MixSetup &setup, int window) {
        const OpenedSystem o = open_with_window(dir.file("out.wav"), window);
        sys = o.sys;
        EXPECT_EQ(o.result, FMOD_OK) << o.failed;
        for (int k = 0; k < kChannels; ++k) {
            FMOD_SOUND *s = nullptr;
            EXPECT_EQ(
                FMOD_System_CreateStream(sys, loop_path(dir, setup, k).c_str(), 0x2A, nullptr, &s),
                FMOD_OK);
            EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &ch[k]), FMOD_OK);
        }
        FMOD_Channel_SetVolume(ch[1], 0.5f);
        FMOD_Channel_SetVolume(ch[3], 0.0f);  // silent, until a change turns it up
        if (setup.units) {
            add(FMOD_DSP_TYPE_LOWPASS, 900.0f, ch[0]);
            add(FMOD_DSP_TYPE_HIGHPASS, 300.0f, ch[3]);
        }
        if (setup.compressor) {
            FMOD_DSP *comp = nullptr;
            EXPECT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_COMPRESSOR, &comp), FMOD_OK);
            FMOD_DSP_SetParameter(comp, FMOD_DSP_COMPRESSOR_THRESHOLD, -14.0f);
            FMOD_DSP_SetParameter(comp, FMOD_DSP_COMPRESSOR_ATTACK, 10.0f);
            FMOD_DSP_SetParameter(comp, FMOD_DSP_COMPRESSOR_RELEASE, 40.0f);
            EXPECT_EQ(FMOD_System_AddDSP(sys, comp, nullptr), FMOD_OK);
            // And a lowpass after it, whose history a rewrite restores too.
            FMOD_DSP *lp = nullptr;
            EXPECT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_LOWPASS, &lp), FMOD_OK);
            FMOD_DSP_SetParameter(lp, FMOD_DSP_FILTER_CUTOFF, 2500.0f);
            EXPECT_EQ(FMOD_System_AddDSP(sys, lp, nullptr), FMOD_OK);
        }
        internal = reinterpret_cast<fmodex::System *>(sys);
    }
    ~Mix() { FMOD_System_Close(sys); }

    // Mixes on to frame `to` into `out`, in calls of `block` frames or fewer.
    void mix_to(long to, std::vector<float> &out, int block) {
        while (mixed < to) {
            const int n = int(std::min<long>(block, to - mixed));
            internal->refill_all();
            internal->mixer().mix(out.data() + 2 * mixed, n);
            mixed += n;
        }
    }
    void add_filter(int channel) { add(FMOD_DSP_TYPE_LOWPASS, 1200.0f, ch[channel]); }
    void set(const std::vector<std::pair<int, float>> &calls) {
        for (auto [c, v] : calls) ASSERT_EQ(FMOD_Channel_SetVolume(ch[c], v), FMOD_OK);
    }

    static std::string loop_path(const TempDir &dir, const MixSetup &setup, int k) {
        const int rate = setup.rates && k >= 2 ? setup.group_rate : kRate;
        std::string path =
            dir.file("loop" + std::to_string(k) + "_" + std::to_string(rate) + ".wav");
        if (!std::filesystem::exists(path))
            write_sound(path, rate, 2, 6000 + 1300 * k,
                        k % 2 ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                        [k](long i, int c) {
                            return float(0.35 * std::sin(0.013 * (k + 1) * double(i) + c) +
                                         0.12 * ((i * 7919 + k) % 17) / 17.0 - 0.06);
                        });
        return path;
    }

    FMOD_SYSTEM *sys = nullptr;
    fmodex::System *internal = nullptr;
    FMOD_CHANNEL *ch[kChannels] = {};
    long mixed = 0;

private:
    static OpenedSystem open_with_window(const std::string &out, int window) {
        OpenedSystem o;
        o.result = FMOD_System_Create(&o.sys);
        if (o.result == FMOD_OK)
            o.result = FMOD_System_SetOutput(o.sys, FMOD_OUTPUTTYPE_WAVWRITER_NRT);
        if (o.result == FMOD_OK) o.result = FMODX_System_SetMixFormat(o.sys, kRate, 256);
        if (o.result == FMOD_OK) o.result = FMODX_System_SetRewriteWindow(o.sys, window);
        if (o.result == FMOD_OK)
            o.result = FMOD_System_Init(o.sys, kChannels, 0, const_cast<char *>(out.c_str()));
        if (o.result != FMOD_OK) o.failed = "opening the file output with a window";
        return o;
    }
    void add(FMOD_DSP_TYPE type, float cutoff, FMOD_CHANNEL *c) {
        FMOD_DSP *d = nullptr;
        EXPECT_EQ(FMOD_System_CreateDSPByType(sys, type, &d), FMOD_OK);
        EXPECT_EQ(FMOD_DSP_SetParameter(d, FMOD_DSP_FILTER_CUTOFF, cutoff), FMOD_OK);
        EXPECT_EQ(FMOD_Channel_AddDSP(c, d, nullptr), FMOD_OK);
    }
};

// The frame each step's calls take effect at: a rewrite's first frame, or an
// earlier one's that came after (every call so far takes effect there).
std::vector<long> effective(const std::vector<Step> &steps) {
    std::vector<long> at;
    for (size_t s = 0; s < steps.size(); ++s) {
        long e = steps[s].from >= 0 ? steps[s].start : steps[s].at;
        for (size_t t = s + 1; t < steps.size(); ++t)
            if (steps[t].from >= 0) e = std::min(e, steps[t].start);
        at.push_back(e);
    }
    return at;
}

// The mix with every change made where it takes effect, the calls cut there.
// A call that a rewrite brings forward reaches a rate group's channels on the
// group's frame that the rewrite's first frame stands for, where the mix
// alone would take it at the group's next chunk: take_volumes_now puts it
// there (AChangeNowOnAGroupIsHeardFromTheFrame checks that against the loops
// resampled on their own).
std::vector<float> reference(const TempDir &dir, const MixSetup &setup,
                             const std::vector<Step> &steps, long total) {
    Mix mix(dir, setup, kWindow);
    fmodex::MixFace face(&mix.internal->mixer());
    std::vector<float> out(2 * size_t(total));
    const std::vector<long> at = effective(steps);
    struct Event {
        long at;
        const Step *step;
        bool filter, now;
    };
    std::vector<Event> events;
    for (size_t s = 0; s < steps.size(); ++s) {
        if (steps[s].filter >= 0) events.push_back({steps[s].at, &steps[s], true, false});
        events.push_back({at[s], &steps[s], false, at[s] < steps[s].at});
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.at < b.at; });
    bool now = false;  // calls made at the frame being mixed, for take_volumes_now
    for (const Event &e : events) {
        if (now && e.at > mix.mixed) face.take_volumes_now();
        if (e.at > mix.mixed) now = false;
        mix.mix_to(e.at, out, 128);
        if (e.filter) {
            mix.add_filter(e.step->filter);
        } else {
            mix.set(e.step->calls);
            now = now || e.now;
        }
    }
    if (now) face.take_volumes_now();
    mix.mix_to(total, out, 128);
    EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 0u);
    return out;
}

// The mix rewritten at each step, the rewritten frames put in place of the first ones.
std::vector<float> rewritten(const TempDir &dir, const MixSetup &setup,
                             const std::vector<Step> &steps, long total, int block) {
    Mix mix(dir, setup, kWindow);
    fmodex::MixFace face(&mix.internal->mixer());
    EXPECT_EQ(face.window(), kWindow);
    std::vector<float> out(2 * size_t(total)), again(2 * size_t(kWindow));
    for (const Step &s : steps) {
        mix.mix_to(s.at, out, block);
        if (s.filter >= 0) mix.add_filter(s.filter);
        mix.set(s.calls);
        if (s.from < 0) continue;
        uint64_t start = 0;
        const int n = face.rewrite(uint64_t(s.from), again.data(), kWindow, &start);
        EXPECT_EQ(long(start), s.start) << "rewrite from " << s.from;
        EXPECT_EQ(long(start) + n, s.at) << "rewrite from " << s.from;
        if (n > 0) {
            EXPECT_EQ(face.volume_calls_mixed(), face.volume_calls());
        }
        std::copy(again.begin(), again.begin() + 2 * n, out.begin() + 2 * long(start));
    }
    mix.mix_to(total, out, block);
    return out;
}

struct Worst {
    double diff = 0;
    long frame = -1;
};
Worst worst(const std::vector<float> &a, const std::vector<float> &b) {
    Worst w;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - b[i]);
        if (d > w.diff) w = {d, long(i / 2)};
    }
    return w;
}

struct Case {
    const char *name;
    MixSetup setup;
    std::vector<Step> steps;
};

// One key on channel 0 and one turning the silent channel 3 up, 6 ms after
// the frame being heard, 150 ms behind the mix.
const std::vector<Step> kKey = {{20000, {{0, 0.2f}, {3, 0.9f}}, 12800, 12800}};

TEST(Rewrite, WindowMixedAgainIsTheMixThatHadTheChange) {
    const Case cases[] = {
        {"channels without units", {}, kKey},
        {"channels with units", {true, false, false}, kKey},
        {"a 44.1 kHz group in a 48 kHz mix", {false, true, false}, kKey},
        {"a group with units, the master compressor on", {true, true, true}, kKey},
        {"the master compressor on", {false, false, true}, kKey},
        // A call mixed as usual at 15000, then a rewrite from 15050: in the
        // middle of its ramp, which turns round from the gain it had there.
        {"a change mid-ramp",
         {true, true, true},
         {{15000, {{0, 0.1f}, {2, 1.0f}}}, {20000, {{0, 0.8f}, {2, 0.3f}}, 15050, 15050}}},
        // A bass selection (seven calls at once), then two keys pressed within
        // the window, the second rewrite reaching before the first.
        {"rewrites in a row compose",
         {true, true, true},
         {{20000,
           {{0, 0.3f}, {1, 0.7f}, {2, 0.0f}, {3, 1.0f}, {1, 0.9f}, {0, 0.6f}, {2, 0.2f}},
           17000,
           17000},
          {21000, {{3, 0.0f}}, 19500, 19500},
          {21500, {{1, 0.1f}, {2, 0.8f}}, 18000, 18000}}},
        // A filter key on a 16-bit loop (kept as its samples until then) and
        // one on the mix-rate loop with units, then a rewrite reaching back
        // before both.
        {"across filters going on",
         {true, true, true},
         {{14000, {}, -1, -1, 1},
          {16000, {}, -1, -1, 0},
          {20000, {{1, 1.0f}, {0, 0.2f}}, 12800, 12800}}},
        // Before the window: from its first frame.  At the mix: nothing to do.
        {"from before the window's first frame",
         {false, true, true},
         {{20000, {{0, 0.0f}, {2, 0.4f}}, 4000, 20000 - kWindow}}},
        {"from at the frame being mixed", {}, {{20000, {{0, 0.0f}}, 20000, 20000}}},
        // Turned up past full scale: the safety limiter's recovery runs again.
        {"the safety limiter acting",
         {false, true, false},
         {{20000, {{0, 2.5f}, {1, 3.0f}, {2, 2.0f}}, 12800, 12800}}},
    };
    constexpr long kTotal = 40000;  // well past every loop's wrap and the last ramp
    for (const Case &c : cases) {
        TempDir dir;
        const std::vector<float> want = reference(dir, c.setup, c.steps, kTotal);
        for (int block : {128, 77}) {
            const std::vector<float> got = rewritten(dir, c.setup, c.steps, kTotal, block);
            const Worst w = worst(got, want);
            EXPECT_LT(w.diff, 1e-6)
                << c.name << ", calls of " << block << " frames: frame " << w.frame;
        }
    }
}

// The file output runs the same path through the library's own calls: a
// render rewritten from a frame equals the render that had the call there.
TEST(Rewrite, FileOutputRewritesItsFile) {
    TempDir dir;
    const MixSetup setup{true, true, true};
    const long from = 256 * 50, at = 256 * 80, total = 256 * 160;
    auto render = [&](const std::string &name, bool again) {
        Mix mix(dir, setup, kWindow);
        (void)name;
        for (long f = 0; f < (again ? at : from); f += 256) FMOD_System_Update(mix.sys);
        mix.set({{0, 0.1f}, {3, 1.0f}});
        // The group's channel 3 takes the call from `from`'s own frame too.
        if (!again) fmodex::MixFace(&mix.internal->mixer()).take_volumes_now();
        if (again) {
            unsigned long long start = 0;
            int frames = 0;
            EXPECT_EQ(FMODX_System_Rewrite(mix.sys, from, &start, &frames), FMOD_OK);
            EXPECT_EQ(long(start), from);
            EXPECT_EQ(frames, at - from);
        }
        for (long f = again ? at : from; f < total; f += 256) FMOD_System_Update(mix.sys);
        FMOD_System_Close(mix.sys);
        mix.sys = nullptr;
        return read_wav(dir.file("out.wav"));
    };
    const Rendered want = render("want", false);
    const Rendered got = render("got", true);
    ASSERT_EQ(got.frames(), total);
    ASSERT_EQ(want.frames(), total);
    const Worst w = worst(got.stereo, want.stereo);
    EXPECT_LT(w.diff, 1e-6) << "frame " << w.frame;

    // Without a window there is nothing to mix again.
    Mix plain(dir, setup, 0);
    unsigned long long start = 0;
    int frames = 0;
    EXPECT_EQ(FMODX_System_Rewrite(plain.sys, 0, &start, &frames), FMOD_ERR_PLUGIN_MISSING);
}

}  // namespace
}  // namespace fmodex_test

namespace fmodex_test {
namespace {

// Each rewrite that changes a rate group uses one of its spare resamplers
// until the API thread makes it clean again (FMOD_System_Update): with every
// spare in use the group's change is left to the mix, the rest still
// rewritten; once they are clean, rewrites reach the group again.
TEST(Rewrite, AGroupWithoutASpareLeavesItsChangeToTheMix) {
    TempDir dir;
    Mix mix(dir, MixSetup{false, true, false}, kWindow);
    fmodex::MixFace face(&mix.internal->mixer());
    std::vector<float> out(2 * 40000), again(2 * size_t(kWindow));
    uint64_t start = 0;
    long at = 12000;
    auto key = [&](float volume) {
        mix.mix_to(at, out, 128);
        mix.set({{2, volume}, {0, volume}});
        EXPECT_EQ(face.rewrite(uint64_t(at - 2000), again.data(), kWindow, &start), 2000);
        at += 1000;
    };
    for (int k = 0; k < fmodex::kSpares; ++k) key(k % 2 ? 1.0f : 0.3f);
    EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 0u);
    key(0.6f);
    EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 1u);
    mix.internal->mixer().tidy();
    key(0.9f);
    EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 1u);
}

// A rate whose period against the mix rate is over 20 ms (44101 Hz: a
// second) has no frame to start a spare resampler on: its group's changes
// are left to the mix, at the cost of the group's lead, and the channels at
// the mix rate are still rewritten exactly.
TEST(Rewrite, AnOddRateLeavesItsGroupsChangeToTheMix) {
    TempDir dir;
    const MixSetup setup{false, true, false, 44101};
    const std::vector<Step> steps = {{20000, {{0, 0.2f}, {2, 0.0f}}, 12800, 12800}};
    const std::vector<float> got = rewritten(dir, setup, steps, 30000, 128);
    // The reference: the mix-rate channel's call at the rewrite, the group's at the mix.
    const std::vector<float> want =
        reference(dir, setup, {{12800, {{0, 0.2f}}}, {20000, {{2, 0.0f}}}}, 30000);
    const Worst w = worst(got, want);
    EXPECT_LT(w.diff, 1e-6) << "frame " << w.frame;
}

}  // namespace
}  // namespace fmodex_test

namespace fmodex_test {
namespace {

// The loops of the group with their gains as given (gain(k, x) for loop k
// at the group's frame x, the streams waiting `lead` frames before their
// first), resampled to the mix rate on their own from frame 0 on.
std::vector<float> group_resampled(const TempDir &dir, const MixSetup &setup, long lead,
                                   long in_frames, const std::function<float(int, long)> &gain) {
    std::vector<float> in(2 * size_t(in_frames), 0.0f);
    for (int k = 2; k < 4; ++k) {
        const Rendered loop = read_wav(Mix::loop_path(dir, setup, k));
        for (long x = lead; x < in_frames; ++x) {
            const long s = (x - lead) % loop.frames();
            for (int c = 0; c < 2; ++c)
                in[2 * size_t(x) + c] += gain(k, x) * loop.stereo[2 * s + c];
        }
    }
    soxr_t r = fmodex::make_resampler(setup.group_rate, kRate);
    std::vector<float> out(2 * size_t(in_frames) * 2);
    size_t got = 0, fed = 0;
    while (fed < size_t(in_frames)) {
        size_t idone = 0, odone = 0;
        soxr_process(r, in.data() + 2 * fed, std::min<size_t>(256, size_t(in_frames) - fed), &idone,
                     out.data() + 2 * got, out.size() / 2 - got, &odone);
        fed += idone;
        got += odone;
    }
    soxr_delete(r);
    out.resize(2 * got);
    return out;
}

// The key on the group's loops (loop 2 from 1 to 0.2, the silent loop 3 up
// to 0.9), the ramps from the group's frame that mix frame `at` stands for,
// as new gain - old gain, resampled on its own: what the mix that had the
// change at `at` from the start adds to the one without it.
std::vector<float> group_change(const TempDir &dir, const MixSetup &setup, long at, long total) {
    const long lead = [&] {
        Mix probe(dir, setup, 64);
        return probe.internal->mixer().group_lead(0);
    }();
    const long f0 = (at * setup.group_rate + kRate - 1) / kRate;
    const auto ramp = [f0](long x, float from, float to) {
        if (x < f0) return from;
        const long j = x - f0;
        return j >= fmodex::kRampFrames - 1
                   ? to
                   : from + float(j + 1) * ((to - from) / fmodex::kRampFrames);
    };
    return group_resampled(dir, setup, lead, total * setup.group_rate / kRate, [&](int k, long x) {
        return k == 2 ? ramp(x, 1.0f, 0.2f) - 1.0f : ramp(x, 0.0f, 0.9f);
    });
}

// The first frame from `at` on where `out` differs from `still`.
long onset(const std::vector<float> &out, const std::vector<float> &still, long at) {
    const long total = long(out.size() / 2);
    for (long f = at; f < total; ++f)
        if (std::fabs(out[2 * size_t(f)] - still[2 * size_t(f)]) > 1e-5 ||
            std::fabs(out[2 * size_t(f) + 1] - still[2 * size_t(f) + 1]) > 1e-5)
            return f;
    return total;
}

// take_volumes_now: a call on a rate group's channel is heard from the frame
// being mixed, not the group's lead later (the chunks its resampler holds
// back are corrected): the mix is the one whose group had the change from
// its frame that the mix frame stands for, the frames before cut off, and
// once the change has settled it is the one that took the call the usual way.
TEST(Rewrite, AChangeNowOnAGroupIsHeardFromTheFrame) {
    TempDir dir;
    const MixSetup setup{false, true, false};
    constexpr long kAt = 20000, kTotal = 30000;
    // The group's two loops only (the mix-rate ones silent), one turned down
    // and the silent one up; `now` or the usual way.
    auto run = [&](bool change, bool now, int block) {
        Mix mix(dir, setup, 64);
        fmodex::MixFace face(&mix.internal->mixer());
        std::vector<float> out(2 * size_t(kTotal));
        mix.set({{0, 0.0f}, {1, 0.0f}});
        mix.mix_to(kAt, out, block);
        if (change) {
            mix.set({{2, 0.2f}, {3, 0.9f}});
            if (now) face.take_volumes_now();
        }
        mix.mix_to(kTotal, out, block);
        EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 0u);
        return out;
    };
    const std::vector<float> still = run(false, false, 128);
    const std::vector<float> usual = run(true, false, 128);
    // The usual way waits for the group's next chunk: several ms.
    EXPECT_GT(onset(usual, still, kAt), kAt + 100);
    // Settled: the ramps done and the resampler's memory of them gone.
    constexpr long kSettled = kAt + 4000;
    const std::vector<float> first = run(true, true, 128);
    const std::vector<float> change = group_change(dir, setup, kAt, kTotal);
    constexpr long kExact = kTotal - 2000;  // short of the resampled change's end
    ASSERT_GE(long(change.size() / 2), kExact);
    std::vector<float> want(2 * size_t(kExact - kAt));
    for (size_t i = 0; i < want.size(); ++i)
        want[i] = still[2 * size_t(kAt) + i] + change[2 * size_t(kAt) + i];
    for (int block : {128, 77, 1}) {
        const std::vector<float> got = block == 128 ? first : run(true, true, block);
        EXPECT_LE(onset(got, still, kAt), kAt + 2) << "calls of " << block;
        const Worst w = worst(got, first);
        EXPECT_LT(w.diff, 1e-6) << "calls of " << block << ": frame " << w.frame;
        const std::vector<float> tail_got(got.begin() + 2 * kSettled, got.end());
        const std::vector<float> from_at(got.begin() + 2 * kAt, got.begin() + 2 * kExact);
        const Worst e = worst(from_at, want);
        EXPECT_LT(e.diff, 2e-6) << "calls of " << block << ": frame " << kAt + e.frame;
        const std::vector<float> tail_usual(usual.begin() + 2 * kSettled, usual.end());
        const Worst s = worst(tail_got, tail_usual);
        EXPECT_LT(s.diff, 1e-6) << "calls of " << block << ": frame " << kSettled + s.frame;
    }
}

// A rewrite on a rate group: the key is heard from the rewrite's first frame
// (the frame being heard + 3 ms for a PulseAudio output), not from the
// group's next chunk after it, and every frame from there is the group
// resampled with the change from its frame that the first frame stands for.
TEST(Rewrite, ARewriteOnAGroupIsHeardFromItsFirstFrame) {
    TempDir dir;
    const MixSetup setup{false, true, false};
    constexpr long kAt = 20000, kTotal = 30000, kExact = kTotal - 2000;
    // The group's two loops only; with `from` >= 0 the key at kAt and a
    // rewrite from `from`.
    auto run = [&](long from, int block) {
        Mix mix(dir, setup, kWindow);
        fmodex::MixFace face(&mix.internal->mixer());
        std::vector<float> out(2 * size_t(kTotal)), again(2 * size_t(kWindow));
        mix.set({{0, 0.0f}, {1, 0.0f}});
        mix.mix_to(kAt, out, block);
        if (from >= 0) {
            mix.set({{2, 0.2f}, {3, 0.9f}});
            uint64_t start = 0;
            const int n = face.rewrite(uint64_t(from), again.data(), kWindow, &start);
            EXPECT_EQ(long(start), from);
            EXPECT_EQ(long(start) + n, kAt);
            std::copy(again.begin(), again.begin() + 2 * n, out.begin() + 2 * from);
        }
        mix.mix_to(kTotal, out, block);
        EXPECT_EQ(mix.internal->mixer().rewrite_fallbacks(), 0u);
        return out;
    };
    const std::vector<float> still = run(-1, 128);
    // On a chunk's frame and off one; on the rates' period (147 : 160) and off it.
    for (long from : {12800L, 13117L, 19990L}) {
        const std::vector<float> change = group_change(dir, setup, from, kTotal);
        ASSERT_GE(long(change.size() / 2), kExact);
        for (int block : {128, 77}) {
            const std::vector<float> got = run(from, block);
            EXPECT_LE(onset(got, still, from), from + 2)
                << "from " << from << ", calls of " << block;
            Worst w;
            for (long f = 0; f < kExact; ++f) {
                for (int c = 0; c < 2; ++c) {
                    const size_t i = 2 * size_t(f) + size_t(c);
                    const double d =
                        std::fabs(double(got[i]) - (still[i] + (f >= from ? change[i] : 0.0f)));
                    if (d > w.diff) w = {d, f};
                }
            }
            EXPECT_LT(w.diff, 2e-6)
                << "from " << from << ", calls of " << block << ": frame " << w.frame;
        }
    }
}

}  // namespace
}  // namespace fmodex_test
