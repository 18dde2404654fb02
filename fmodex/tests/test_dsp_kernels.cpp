// test_dsp_kernels.cpp - the effect kernels measured on their own: filter
// responses, compressor timing and levels, block-size independence, clean
// parameter moves and silent tails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp_compressor.h"
#include "dsp_filter.h"
#include "dsp_kernel.h"
#include "dsp_kernels.h"

namespace fmodex {
namespace {

constexpr float kRate = 48000.0f;

// Interleaved stereo sine, the same on both sides.
std::vector<float> sine(double hz, double amp, int frames, double rate = kRate) {
    std::vector<float> v(2 * frames);
    for (int i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

double rms_db(const std::vector<float> &v, int first_frame, int frames, int side) {
    double sum = 0;
    for (int i = first_frame; i < first_frame + frames; ++i)
        sum += double(v[2 * i + side]) * v[2 * i + side];
    return 10 * std::log10(sum / frames);
}

double peak_db(const std::vector<float> &v, int first_frame, int frames, int side) {
    float peak = 0;
    for (int i = first_frame; i < first_frame + frames; ++i)
        peak = std::max(peak, std::fabs(v[2 * i + side]));
    return 20 * std::log10(peak);
}

void run(DspKernel &k, std::vector<float> &v, const std::vector<float> &params, int block = 512) {
    const int frames = static_cast<int>(v.size() / 2);
    for (int at = 0; at < frames; at += block)
        k.process(v.data() + 2 * at, std::min(block, frames - at), params.data());
}

// ---------------------------------------------------------------------------
// Filters

TEST(FilterKernel, ResponseToSines) {
    constexpr double kInf = 1e9;
    struct Case {
        const char *what;
        FMOD_DSP_TYPE type;
        float cutoff, q;
        double tone_hz;
        double min_db, max_db;
        float rate = kRate;
    };
    const Case cases[] = {
        {"lowpass passes an octave-and-more below", FMOD_DSP_TYPE_LOWPASS, 1000, 1, 100, -0.5, 0.5},
        {"lowpass at its cutoff, Q 1", FMOD_DSP_TYPE_LOWPASS, 1000, 1, 1000, -1.5, 1.5},
        {"lowpass three octaves above", FMOD_DSP_TYPE_LOWPASS, 1000, 1, 8000, -kInf, -24},
        {"highpass passes well above", FMOD_DSP_TYPE_HIGHPASS, 1000, 1, 10000, -0.5, 0.5},
        {"highpass at its cutoff, Q 1", FMOD_DSP_TYPE_HIGHPASS, 1000, 1, 1000, -1.5, 1.5},
        {"highpass three octaves below", FMOD_DSP_TYPE_HIGHPASS, 1000, 1, 125, -kInf, -24},
        // Q 10: a 20 dB peak at the cutoff, lower on both sides of it.
        {"resonant lowpass at its cutoff", FMOD_DSP_TYPE_LOWPASS, 1000, 10, 1000, 18, 22},
        {"resonant lowpass an octave below", FMOD_DSP_TYPE_LOWPASS, 1000, 10, 500, 0, 6},
        {"resonant lowpass an octave above", FMOD_DSP_TYPE_LOWPASS, 1000, 10, 2000, -12, -6},
        {"resonant highpass at its cutoff", FMOD_DSP_TYPE_HIGHPASS, 1000, 10, 1000, 18, 22},
        {"resonant highpass an octave above", FMOD_DSP_TYPE_HIGHPASS, 1000, 10, 2000, 0, 6},
        // The extremes of the ranges, where precision and stability suffer.
        {"lowest lowpass, a decade above", FMOD_DSP_TYPE_LOWPASS, 10, 1, 100, -42, -38},
        {"lowest highpass passes 100 Hz", FMOD_DSP_TYPE_HIGHPASS, 1, 1, 100, -0.5, 0.5},
        {"cutoff over Nyquist is held below it", FMOD_DSP_TYPE_LOWPASS, 22000, 1, 1000, -0.5, 0.5,
         22050},
        {"highpass over Nyquist still stable", FMOD_DSP_TYPE_HIGHPASS, 22000, 10, 1000, -kInf, -24,
         22050},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto k = make_dsp_kernel(c.type, c.rate);
        const int settle = static_cast<int>(0.5 * c.rate), window = static_cast<int>(0.2 * c.rate);
        auto v = sine(c.tone_hz, 0.25, settle + window, c.rate);
        run(*k, v, {c.cutoff, c.q});
        const double gain_db =
            rms_db(v, settle, window, 0) - 20 * std::log10(0.25 / std::sqrt(2.0));
        EXPECT_GE(gain_db, c.min_db);
        EXPECT_LE(gain_db, c.max_db);
        EXPECT_NEAR(rms_db(v, settle, window, 1), rms_db(v, settle, window, 0), 1e-9)
            << "sides differ";
    }
}

TEST(FilterKernel, SidesAreIndependent) {
    auto k = make_dsp_kernel(FMOD_DSP_TYPE_LOWPASS, kRate);
    auto v = sine(200, 0.5, 4800);
    for (int i = 0; i < 4800; ++i) v[2 * i + 1] = 0;
    run(*k, v, {1000, 10});
    for (int i = 0; i < 4800; ++i) ASSERT_EQ(v[2 * i + 1], 0.0f) << "frame " << i;
    EXPECT_GT(peak_db(v, 2400, 2400, 0), -7);
}

// The resting loop has a wide version for machines with AVX; both must give
// the same output, across the range of settings and with odd block lengths.
TEST(FilterKernel, WideAndPortableLoopsAgree) {
    struct Case {
        BiquadFilter::Mode mode;
        float cutoff, q;
    };
    const Case cases[] = {
        {BiquadFilter::Lowpass, 10, 1},    {BiquadFilter::Lowpass, 1000, 10},
        {BiquadFilter::Lowpass, 21000, 1}, {BiquadFilter::Highpass, 1, 1},
        {BiquadFilter::Highpass, 80, 3},   {BiquadFilter::Highpass, 12000, 10},
    };
    std::vector<float> input(2 * 9000);
    std::uint32_t seed = 7;
    for (float &s : input) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mode << " at " << c.cutoff << ", Q " << c.q);
        BiquadFilter wide(c.mode, kRate), portable(c.mode, kRate);
        portable.use_portable_loop();
        std::vector<float> a = input, b = input;
        const float params[] = {c.cutoff, c.q};
        for (int at = 0, block = 1; at < 9000; at += block, block = block % 509 + 7) {
            const int n = std::min(block, 9000 - at);
            wide.process(a.data() + 2 * at, n, params);
            portable.process(b.data() + 2 * at, n, params);
        }
        double worst = 0, loudest = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
            loudest = std::max(loudest, std::fabs(double(b[i])));
        }
        EXPECT_LT(worst, 1e-6 * std::max(1.0, loudest));
    }
}

// A moved cutoff or resonance glides: no step in the output, which would show
// as a second difference far beyond what the tone itself has.
TEST(FilterKernel, MovingSettingsMakeNoClick) {
    struct Case {
        const char *what;
        FMOD_DSP_TYPE type;
        float from_cutoff, from_q, to_cutoff, to_q;
    };
    const Case cases[] = {
        {"lowpass opened", FMOD_DSP_TYPE_LOWPASS, 300, 1, 15000, 1},
        {"lowpass closed", FMOD_DSP_TYPE_LOWPASS, 15000, 1, 300, 1},
        {"highpass swept up past the tone", FMOD_DSP_TYPE_HIGHPASS, 20, 1, 5000, 4},
        {"resonance raised", FMOD_DSP_TYPE_LOWPASS, 400, 1, 400, 10},
    };
    constexpr double kTone = 200, kAmp = 0.5;
    const double tone_d2 = kAmp * std::pow(2 * M_PI * kTone / kRate, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto k = make_dsp_kernel(c.type, kRate);
        auto v = sine(kTone, kAmp, 24000);
        const int at = 12000;  // the settings move here, at a block start
        std::vector<float> before = {c.from_cutoff, c.from_q}, after = {c.to_cutoff, c.to_q};
        k->process(v.data(), at, before.data());
        for (int f = at; f < 24000; f += 256)
            k->process(v.data() + 2 * f, std::min(256, 24000 - f), after.data());
        double worst = 0;
        for (int i = at - 100; i < 24000; ++i)
            worst =
                std::max(worst, std::fabs(double(v[2 * i]) - 2.0 * v[2 * i - 2] + v[2 * i - 4]));
        // Q 10 at the tone's neighbourhood raises the tone by up to 20 dB.
        EXPECT_LT(worst, 12 * tone_d2);
    }
}

// After the sound stops, a tail decays to exact silence and never passes
// through subnormal numbers on the way.
TEST(FilterKernel, TailEndsInZeros) {
    struct Case {
        FMOD_DSP_TYPE type;
        float cutoff, q;
    };
    const Case cases[] = {
        {FMOD_DSP_TYPE_LOWPASS, 10, 1},
        {FMOD_DSP_TYPE_LOWPASS, 20000, 1},
        {FMOD_DSP_TYPE_HIGHPASS, 1, 1},
        {FMOD_DSP_TYPE_HIGHPASS, 12000, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " at " << c.cutoff);
        auto k = make_dsp_kernel(c.type, kRate);
        auto v = sine(440, 0.9, 480);
        v.resize(2 * 20 * 48000, 0.0f);  // the 1 Hz highpass rings for seconds
        run(*k, v, {c.cutoff, c.q}, 1024);
        int subnormal = 0;
        for (float s : v) subnormal += std::fpclassify(s) == FP_SUBNORMAL;
        EXPECT_EQ(subnormal, 0);
        EXPECT_EQ(peak_db(v, 19 * 48000, 48000, 0), -INFINITY);
    }
}

// ---------------------------------------------------------------------------
// Every kernel: the output must not depend on how the mixer cuts its blocks,
// also while a setting moves.

TEST(DspKernels, BlockSizeDoesNotChangeOutput) {
    struct Case {
        FMOD_DSP_TYPE type;
        std::vector<float> first, second;
    };
    const Case cases[] = {
        {FMOD_DSP_TYPE_LOWPASS, {800, 2}, {6000, 7}},
        {FMOD_DSP_TYPE_HIGHPASS, {3000, 1}, {150, 5}},
        {FMOD_DSP_TYPE_COMPRESSOR, {-20, 10, 100, 3}, {-6, 50, 30, 12}},
    };
    constexpr int kFrames = 16000, kChange = 8000;  // kChange: a multiple of every block size
    // Different signals on the two sides: a rising chirp and a noisy burst pattern.
    std::vector<float> input(2 * kFrames);
    std::uint32_t seed = 12345;
    for (int i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        input[2 * i] = static_cast<float>(0.7 * std::sin(2 * M_PI * (50 + 2000 * t) * t));
        seed = seed * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 1.6f;
        input[2 * i + 1] = (i / 1500) % 2 ? noise : 0.05f * noise;
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<float> reference;
        for (int block : {kChange, 1, 64, 1000}) {
            auto k = make_dsp_kernel(c.type, kRate);
            std::vector<float> v = input;
            for (int at = 0; at < kFrames; at += block) {
                const auto &p = at < kChange ? c.first : c.second;
                k->process(v.data() + 2 * at, std::min(block, kFrames - at), p.data());
            }
            if (reference.empty()) {
                reference = v;
                continue;
            }
            double worst = 0;
            for (size_t i = 0; i < v.size(); ++i)
                worst = std::max(worst, std::fabs(double(v[i]) - reference[i]));
            EXPECT_LT(worst, 1e-6) << "blocks of " << block;
        }
    }
}

// A unit going back into a path after reset() sounds like a new one: nothing
// of the loud signal it saw before carries over.
TEST(DspKernels, ResetForgetsHistory) {
    struct Case {
        FMOD_DSP_TYPE type;
        std::vector<float> params;
    };
    const Case cases[] = {
        {FMOD_DSP_TYPE_LOWPASS, {200, 10}},
        {FMOD_DSP_TYPE_HIGHPASS, {3000, 4}},
        {FMOD_DSP_TYPE_COMPRESSOR, {-30, 10, 1000, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        auto used = make_dsp_kernel(c.type, kRate);
        auto loud = sine(230, 0.9, 4800);
        run(*used, loud, c.params);
        used->reset();
        auto fresh = make_dsp_kernel(c.type, kRate);
        auto a = sine(1500, 0.01, 2400), b = a;
        run(*used, a, c.params);
        run(*fresh, b, c.params);
        EXPECT_EQ(a, b);
    }
}

// ---------------------------------------------------------------------------
// Compressor

TEST(FastLog2Exp2, CloseToTheLibrary) {
    double worst_log = 0, worst_exp = 0;
    for (float x = 1e-4f; x < 64.0f; x *= 1.0007f)
        worst_log = std::max(worst_log, std::fabs(double(fast_log2(x)) - std::log2(double(x))));
    for (float x = -20.0f; x <= 0.0f; x += 0.0013f)
        worst_exp = std::max(worst_exp, std::fabs(fast_exp2(x) / std::exp2(double(x)) - 1));
    EXPECT_LT(worst_log, 2e-6);  // log2 units: about 1e-5 dB
    EXPECT_LT(worst_exp, 2e-6);  // relative
    EXPECT_EQ(fast_exp2(0.0f), 1.0f);
}

class CompressorKernel : public ::testing::Test {
protected:
    std::unique_ptr<DspKernel> k = make_dsp_kernel(FMOD_DSP_TYPE_COMPRESSOR, kRate);

    static int frames(double ms) { return static_cast<int>(ms * kRate / 1000); }
    static float db(double d) { return static_cast<float>(std::pow(10, d / 20)); }

    // Runs a constant level on both sides; returns the gain per frame in dB.
    std::vector<double> gain_db(const std::vector<float> &params, float level, int n) {
        std::vector<float> v(2 * n, level);
        run(*k, v, params, 256);
        std::vector<double> g(n);
        for (int i = 0; i < n; ++i) g[i] = 20 * std::log10(v[2 * i] / level);
        return g;
    }
};

TEST_F(CompressorKernel, ToneOverThresholdSettlesAtThreshold) {
    // One side 6 dB over a -12 dB threshold, the other 20 dB quieter: the
    // sides are linked, so both get the same gain whichever side is loud.
    const std::vector<float> params = {-12, 20, 200, 0};
    for (int loud : {0, 1}) {
        SCOPED_TRACE(loud ? "loud on the right" : "loud on the left");
        k->reset();
        const int n = frames(600);
        auto v = sine(1000, db(-6), n);
        for (int i = 0; i < n; ++i) v[2 * i + 1 - loud] *= 0.1f;
        run(*k, v, params);
        const int after_attack = frames(200), window = frames(100);
        EXPECT_NEAR(peak_db(v, after_attack, window, loud), -12, 1.0);
        EXPECT_NEAR(peak_db(v, after_attack, window, 1 - loud), -32, 1.0);
        // Still well over the threshold before the attack has done its work.
        EXPECT_GT(peak_db(v, 0, frames(5), loud), -7);
    }
}

TEST_F(CompressorKernel, AttackAndReleaseTimeConstants) {
    struct Case {
        float attack_ms, release_ms;
    };
    const Case cases[] = {{10, 50}, {50, 500}, {200, 1000}, {50, 20}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "attack " << c.attack_ms << " release " << c.release_ms);
        k->reset();
        const std::vector<float> params = {-12, c.attack_ms, c.release_ms, 0};
        // 6 dB over for ten attack times, then 8 dB under for ten release times.
        auto up = gain_db(params, db(-6), frames(10 * c.attack_ms));
        auto down = gain_db(params, db(-20), frames(10 * c.release_ms));
        EXPECT_NEAR(up.back(), -6, 0.01);
        EXPECT_NEAR(down.back(), 0, 0.01);
        // The time the reduction takes to reach 1 - 1/e of its final value,
        // and to fall back to 1/e of it; the peak window holds the level a
        // little before the release can start.
        const double final_db = up.back();
        const auto attack_at = std::find_if(
            up.begin(), up.end(), [&](double g) { return g <= final_db * (1 - std::exp(-1.0)); });
        const auto release_at = std::find_if(
            down.begin(), down.end(), [&](double g) { return g >= final_db * std::exp(-1.0); });
        const double attack_ms = 1000.0 * (attack_at - up.begin()) / kRate;
        const double release_ms = 1000.0 * (release_at - down.begin()) / kRate;
        EXPECT_NEAR(attack_ms, c.attack_ms, 0.2 * c.attack_ms);
        EXPECT_NEAR(release_ms, c.release_ms, 0.2 * c.release_ms);
    }
}

TEST_F(CompressorKernel, MakeUpGainAddsItsDecibels) {
    struct Case {
        float threshold_db, makeup_db, level_db, expect_db;
    };
    const Case cases[] = {
        {0, 6, -10, -4},  // under the threshold: only the make-up
        {0, 30, -40, -10},
        {-20, 12, -3, -8},  // limited to -20, then +12
        {-60, 30, -1, -30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "threshold " << c.threshold_db << " make-up " << c.makeup_db);
        k->reset();
        auto g = gain_db({c.threshold_db, 10, 50, c.makeup_db}, db(c.level_db), frames(200));
        EXPECT_NEAR(c.level_db + g.back(), c.expect_db, 0.01);
    }
}

TEST_F(CompressorKernel, ZeroThresholdPassesSubFullScaleUnchanged) {
    // Two tones whose sum peaks just under full scale, different per side.
    const int n = frames(500);
    std::vector<float> input(2 * n);
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        input[2 * i] = static_cast<float>(0.6 * std::sin(2 * M_PI * 110 * t) +
                                          0.39 * std::sin(2 * M_PI * 1730 * t));
        input[2 * i + 1] = static_cast<float>(0.999 * std::sin(2 * M_PI * 60 * t));
    }
    std::vector<float> v = input;
    run(*k, v, {0, 50, 500, 0});
    for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(v[i], input[i]) << "sample " << i;

    // And a signal over full scale is brought down to it.
    auto g = gain_db({0, 10, 500, 0}, 2.0f, frames(200));
    EXPECT_NEAR(g.back(), -6.02, 0.01);
}

}  // namespace
}  // namespace fmodex
