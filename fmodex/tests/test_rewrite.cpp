// test_rewrite.cpp - the kept window mixed again after a volume change: the
// frames rewritten and every frame after them are the mix that had the change
// at the rewrite's first frame from the start.
#include <algorithm>

#include "mix_face.h"
#include "render.h"
#include "system.h"

namespace fmodex_test {
namespace {

constexpr int kRate = 48000;
constexpr int kWindow = 9600;  // 200 ms
constexpr int kChannels = 4;

// Four loops: two at the mix rate, two that are at 44.1 kHz with `rates`
// (summed and resampled in one group); with `units` a lowpass on the first
// and a highpass on the last; with `compressor` the master compressor well
// into its range.
struct MixSetup {
    bool units = false, rates = false, compressor = false;
};

// Volume calls made once `at` frames are mixed; with `from` >= 0 a rewrite
// from there follows them at once.  `start` is where the rewrite should begin
// (the window's first frame when `from` is before it).
struct Step {
    long at;
    std::vector<std::pair<int, float>> calls;
    long from = -1;
    long start = -1;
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
        }
        internal = reinterpret_cast<fmodex::System *>(sys);
    }
    ~Mix() { FMOD_System_Close(sys); }

    // Mixes on to frame `to` into `out`, in calls of `block` frames or fewer.
    void mix_to(long to, std::vector<float> &out, int block) {
        while (mixed < to) {
            const int n = int(std::min<long>(block, to - mixed));
            internal->refill_all();
            internal->mixer->mix(out.data() + 2 * mixed, n);
            mixed += n;
        }
    }
    void set(const std::vector<std::pair<int, float>> &calls) {
        for (auto [c, v] : calls) ASSERT_EQ(FMOD_Channel_SetVolume(ch[c], v), FMOD_OK);
    }

    static std::string loop_path(const TempDir &dir, const MixSetup &setup, int k) {
        const int rate = setup.rates && k >= 2 ? 44100 : kRate;
        const std::string path =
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
std::vector<float> reference(const TempDir &dir, const MixSetup &setup,
                             const std::vector<Step> &steps, long total) {
    Mix mix(dir, setup, 0);
    std::vector<float> out(2 * size_t(total));
    const std::vector<long> at = effective(steps);
    std::vector<size_t> order(steps.size());
    for (size_t s = 0; s < order.size(); ++s) order[s] = s;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
    for (size_t s : order) {
        mix.mix_to(at[s], out, 128);
        mix.set(steps[s].calls);
    }
    mix.mix_to(total, out, 128);
    return out;
}

// The mix rewritten at each step, the rewritten frames put in place of the first ones.
std::vector<float> rewritten(const TempDir &dir, const MixSetup &setup,
                             const std::vector<Step> &steps, long total, int block) {
    Mix mix(dir, setup, kWindow);
    fmodex::MixFace face(mix.internal->mixer.get());
    EXPECT_EQ(face.window(), kWindow);
    std::vector<float> out(2 * size_t(total)), again(2 * size_t(kWindow));
    for (const Step &s : steps) {
        mix.mix_to(s.at, out, block);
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
        Mix mix(dir, setup, again ? kWindow : 0);
        (void)name;
        for (long f = 0; f < (again ? at : from); f += 256) FMOD_System_Update(mix.sys);
        mix.set({{0, 0.1f}, {3, 1.0f}});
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
