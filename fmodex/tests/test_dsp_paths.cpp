// test_dsp_paths.cpp - effect units through the library's C calls: what a unit
// on a channel or on the master output does to the render, the active flag,
// and units added, removed and re-set many thousands of times while mixing.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "fmod.h"
#include "fmodex_ext.h"
#include "render.h"

namespace {

using fmodex_test::FileSystem;
using fmodex_test::Rendered;
using fmodex_test::TempDir;

constexpr int kRate = 48000;

// A one-second loop of a sine that fits it exactly, so the loop is seamless.
std::string tone_file(const TempDir &dir, int hz, float amp) {
    std::string path = dir.file("tone" + std::to_string(hz) + "_" + std::to_string(amp) + ".wav");
    fmodex_test::write_sound(
        path, kRate, 2, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
        [hz, amp](long i, int) { return amp * float(std::sin(2 * M_PI * hz * i / kRate)); });
    return path;
}

// Amplitude of one frequency on the left side over [first, first + frames).
double amplitude(const Rendered &r, double hz, long first, long frames) {
    std::complex<double> acc = 0;
    for (long i = 0; i < frames; ++i)
        acc += double(r.stereo[size_t(2 * (first + i))]) *
               std::polar(1.0, -2 * M_PI * hz * double(i) / r.rate);
    return 2 * std::abs(acc) / double(frames);
}

double db(double ratio) {
    return 20 * std::log10(ratio);
}

double peak(const Rendered &r, long first, long frames) {
    float p = 0;
    for (long i = 2 * first; i < 2 * (first + frames); ++i)
        p = std::max(p, std::fabs(r.stereo[size_t(i)]));
    return p;
}

FMOD_DSP *make_unit(FMOD_SYSTEM *sys, FMOD_DSP_TYPE type, const std::vector<float> &params) {
    FMOD_DSP *dsp = nullptr;
    EXPECT_EQ(FMOD_System_CreateDSPByType(sys, type, &dsp), FMOD_OK);
    for (size_t i = 0; i < params.size(); ++i)
        EXPECT_EQ(FMOD_DSP_SetParameter(dsp, int(i), params[i]), FMOD_OK) << "param " << i;
    return dsp;
}

// ---------------------------------------------------------------------------
// What a unit starts with and what it takes: a new unit sounds as the
// interface's defaults say, each parameter takes its range and nothing
// beyond, and a type the library does not make is refused.

// The interface's units, each parameter's range and default.
struct UnitTable {
    FMOD_DSP_TYPE type;
    std::vector<float> min, max, def;
};
const UnitTable kUnits[] = {
    // lowpass, highpass: cutoff (Hz), Q
    {FMOD_DSP_TYPE_LOWPASS, {10, 1}, {22000, 10}, {5000, 1}},
    {FMOD_DSP_TYPE_HIGHPASS, {1, 1}, {22000, 10}, {5000, 1}},
    // threshold (dB), attack (ms), release (ms), make-up gain (dB)
    {FMOD_DSP_TYPE_COMPRESSOR, {-60, 10, 20, 0}, {0, 200, 1000, 30}, {0, 50, 50, 0}},
};

// Heard in a render: tones below, at and above 5 kHz, with bursts 4 dB over
// full scale every quarter second, so that every parameter of every unit
// changes the sound (the cutoffs and Q the tones' levels, the compressor's
// threshold, attack, release and gain the bursts and what follows them).
TEST(UnitDefaults, ANewUnitSoundsAsTheDefaultsSay) {
    TempDir dir;
    const std::string in = dir.file("probe.wav");
    fmodex_test::write_sound(in, kRate, 2, kRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [](long i, int) {
        double x = 0;
        for (double hz : {2500.0, 5000.0, 10000.0})
            x += 0.1 * std::sin(2 * M_PI * hz * double(i) / kRate);
        const bool burst = i % (kRate / 4) < kRate / 16;
        return float(burst ? 1.6 * std::sin(2 * M_PI * 200.0 * double(i) / kRate) : x);
    });
    const auto render = [&](FMOD_DSP_TYPE type, const std::vector<float> *set) {
        FileSystem fs(dir.file("out.wav"));
        FMOD_CHANNEL *c = fs.play(fs.stream(in));
        FMOD_DSP *u = nullptr;
        EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, type, &u), FMOD_OK);
        for (size_t i = 0; set && i < set->size(); ++i)
            EXPECT_EQ(FMOD_DSP_SetParameter(u, int(i), (*set)[i]), FMOD_OK);
        EXPECT_EQ(FMOD_Channel_AddDSP(c, u, nullptr), FMOD_OK);
        fs.run(kRate);
        return fs.finish();
    };
    for (const UnitTable &t : kUnits) {
        SCOPED_TRACE(t.type);
        const Rendered as_made = render(t.type, nullptr), told = render(t.type, &t.def);
        ASSERT_GE(as_made.frames(), kRate / 2);
        EXPECT_EQ(as_made.stereo, told.stereo) << "a new unit does not sound as its defaults";
    }
}

TEST(UnitParameters, EachTakesItsRangeAndNothingBeyond) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"));
    for (const UnitTable &t : kUnits) {
        SCOPED_TRACE(t.type);
        FMOD_DSP *u = nullptr;
        ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, t.type, &u), FMOD_OK);
        for (size_t i = 0; i < t.min.size(); ++i) {
            const int index = int(i);
            // Just outside, by more than a denormal (which a thread that
            // mixed may read as zero).
            const auto past = [](float v) { return std::max(1e-3f, std::fabs(v) * 1e-6f); };
            const float below = t.min[i] - past(t.min[i]), above = t.max[i] + past(t.max[i]);
            EXPECT_EQ(FMOD_DSP_SetParameter(u, index, t.min[i]), FMOD_OK) << "param " << i;
            EXPECT_EQ(FMOD_DSP_SetParameter(u, index, t.max[i]), FMOD_OK) << "param " << i;
            EXPECT_EQ(FMOD_DSP_SetParameter(u, index, below), FMOD_ERR_INVALID_PARAM)
                << "param " << i;
            EXPECT_EQ(FMOD_DSP_SetParameter(u, index, above), FMOD_ERR_INVALID_PARAM)
                << "param " << i;
        }
        EXPECT_EQ(FMOD_DSP_SetParameter(u, int(t.min.size()), t.def[0]), FMOD_ERR_INVALID_PARAM)
            << "a parameter past the last";
    }
    for (int other : {0, 1, 2, 4, 6, 16, 18, 65536}) {
        FMOD_DSP *u = nullptr;
        EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, static_cast<FMOD_DSP_TYPE>(other), &u),
                  FMOD_ERR_PLUGIN_MISSING)
            << other;
    }
}

// ---------------------------------------------------------------------------
// A unit acts on its own path only: a channel's unit on that channel's sound,
// the master's on the sum.

TEST(UnitPaths, UnitFiltersItsOwnPath) {
    constexpr double kInf = 1e9;
    enum Where { OnLow, OnHigh, OnMaster };
    struct Case {
        const char *what;
        FMOD_DSP_TYPE type;
        std::vector<float> params;
        Where where;
        double low_min, low_max, high_min, high_max;  // dB change of each tone
    };
    const Case cases[] = {
        {"lowpass on the high tone's channel",
         FMOD_DSP_TYPE_LOWPASS,
         {1000, 1},
         OnHigh,
         -0.5,
         0.5,
         -kInf,
         -24},
        {"lowpass on the low tone's channel",
         FMOD_DSP_TYPE_LOWPASS,
         {1000, 1},
         OnLow,
         -0.5,
         0.5,
         -0.5,
         0.5},
        {"highpass on the low tone's channel",
         FMOD_DSP_TYPE_HIGHPASS,
         {1000, 1},
         OnLow,
         -kInf,
         -24,
         -0.5,
         0.5},
        {"lowpass on the master",
         FMOD_DSP_TYPE_LOWPASS,
         {1000, 1},
         OnMaster,
         -0.5,
         0.5,
         -kInf,
         -24},
        {"highpass on the master",
         FMOD_DSP_TYPE_HIGHPASS,
         {1000, 1},
         OnMaster,
         -kInf,
         -24,
         -0.5,
         0.5},
        {"resonant lowpass at the high tone",
         FMOD_DSP_TYPE_LOWPASS,
         {8000, 10},
         OnHigh,
         -0.5,
         0.5,
         18,
         22},
    };
    TempDir dir;
    const std::string low = tone_file(dir, 100, 0.04f), high = tone_file(dir, 8000, 0.04f);
    const long settle = kRate / 2, window = kRate / 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FileSystem fs(dir.file("out.wav"));
        FMOD_CHANNEL *lc = fs.play(fs.stream(low));
        FMOD_CHANNEL *hc = fs.play(fs.stream(high));
        FMOD_DSP *u = make_unit(fs.sys, c.type, c.params);
        if (c.where == OnMaster)
            ASSERT_EQ(FMOD_System_AddDSP(fs.sys, u, nullptr), FMOD_OK);
        else
            ASSERT_EQ(FMOD_Channel_AddDSP(c.where == OnLow ? lc : hc, u, nullptr), FMOD_OK);
        fs.run(settle + window);
        const Rendered r = fs.finish();
        ASSERT_GE(r.frames(), settle + window);
        const double low_db = db(amplitude(r, 100, settle, window) / 0.04);
        const double high_db = db(amplitude(r, 8000, settle, window) / 0.04);
        EXPECT_GE(low_db, c.low_min);
        EXPECT_LE(low_db, c.low_max);
        EXPECT_GE(high_db, c.high_min);
        EXPECT_LE(high_db, c.high_max);
    }
}

// The active flag follows create, add, add again, remove, remove again; a unit
// moved from one channel to another filters the second one only.
TEST(UnitPaths, ActiveFlagAndMovingAUnit) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"));
    FMOD_CHANNEL *a = fs.play(fs.stream(tone_file(dir, 8000, 0.04f)));
    FMOD_CHANNEL *b = fs.play(fs.stream(tone_file(dir, 3000, 0.04f)));
    FMOD_DSP *u = make_unit(fs.sys, FMOD_DSP_TYPE_LOWPASS, {300, 1});
    auto active = [&] {
        FMOD_BOOL on = -1;
        EXPECT_EQ(FMOD_DSP_GetActive(u, &on), FMOD_OK);
        return on;
    };
    EXPECT_EQ(active(), 0);
    ASSERT_EQ(FMOD_Channel_AddDSP(a, u, nullptr), FMOD_OK);
    EXPECT_NE(active(), 0);
    EXPECT_EQ(FMOD_Channel_AddDSP(a, u, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_Channel_AddDSP(b, u, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_AddDSP(fs.sys, u, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_NE(active(), 0);
    const long seg = kRate / 2, window = kRate / 4;
    fs.run(seg);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(active(), 0);
    FMOD_DSPCONNECTION *conn = nullptr;
    ASSERT_EQ(FMOD_Channel_AddDSP(b, u, &conn), FMOD_OK);
    EXPECT_NE(conn, nullptr);
    EXPECT_NE(active(), 0);
    fs.run(seg);
    const Rendered r = fs.finish();
    ASSERT_GE(r.frames(), 2 * seg);
    // Blocks are whole, so the move lands at the first block edge at or after seg.
    const long second = (seg + 255) / 256 * 256;
    EXPECT_LE(db(amplitude(r, 8000, seg - window, window) / 0.04), -24) << "on a, a is filtered";
    EXPECT_NEAR(db(amplitude(r, 3000, seg - window, window) / 0.04), 0, 0.5) << "on a, b is not";
    EXPECT_NEAR(db(amplitude(r, 8000, second + seg - window, window) / 0.04), 0, 0.5)
        << "moved, a is clean";
    EXPECT_LE(db(amplitude(r, 3000, second + seg - window, window) / 0.04), -24)
        << "moved, b is filtered";
}

// ---------------------------------------------------------------------------
// The master compressor limits the sum of the channels.

TEST(UnitPaths, MasterCompressorLimitsTheSum) {
    struct Case {
        float threshold_db, makeup_db;
        double expect_db;
    };
    const Case cases[] = {{-6, 0, -6}, {-20, 0, -20}, {-18, 12, -6}, {0, 0, 0}};
    TempDir dir;
    const std::string tone = tone_file(dir, 1000, 0.2f);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "threshold " << c.threshold_db << " make-up " << c.makeup_db);
        FileSystem fs(dir.file("out.wav"));
        // Eight copies of the tone: a sum of 1.6 at its peaks, 4 dB over full scale.
        for (int i = 0; i < 8; ++i) fs.play(fs.stream(tone));
        FMOD_DSP *comp =
            make_unit(fs.sys, FMOD_DSP_TYPE_COMPRESSOR, {c.threshold_db, 10, 200, c.makeup_db});
        ASSERT_EQ(FMOD_System_AddDSP(fs.sys, comp, nullptr), FMOD_OK);
        fs.run(kRate / 2);
        const Rendered r = fs.finish();
        ASSERT_GE(r.frames(), kRate / 2);
        EXPECT_NEAR(db(peak(r, kRate / 4, kRate / 4)), c.expect_db, 1.0);
    }
}

// ---------------------------------------------------------------------------
// Units added, removed and re-parameterised, and volumes set, many thousands of
// times while the mixer renders.

// Drives random changes through the C calls, keeping its own model of which
// unit is on which path so that every result can be checked.  Filters keep
// resonance 1 and a channel has at most two of them, so no setting can raise a
// tone by more than 1.155^2; the compressors have no make-up gain.
class Churn {
public:
    static constexpr int kChannels = 8, kFilters = 12, kCompressors = 2;
    static constexpr float kAmp = 0.05f;  // each channel's tone
    // The loudest the sum can be: every tone at the peak of two filters.
    static constexpr double kBound = kChannels * kAmp * 1.155 * 1.155 * 1.02;

    Churn(FMOD_SYSTEM *sys, const TempDir &dir) : sys_(sys) {
        for (int i = 0; i < kChannels; ++i) {
            FMOD_SOUND *sound = nullptr;
            FMOD_CHANNEL *channel = nullptr;
            const std::string path = tone_file(dir, 110 * (i + 1), kAmp);
            EXPECT_EQ(FMOD_System_CreateStream(sys, path.c_str(), FMOD_LOOP_NORMAL | FMOD_2D,
                                               nullptr, &sound),
                      FMOD_OK);
            EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, sound, 0, &channel), FMOD_OK);
            channels_.push_back(channel);
        }
        for (int i = 0; i < kFilters; ++i)
            units_.push_back(
                {make_unit(sys_, i % 2 ? FMOD_DSP_TYPE_HIGHPASS : FMOD_DSP_TYPE_LOWPASS, {}), -2});
        for (int i = 0; i < kCompressors; ++i)
            units_.push_back({make_unit(sys_, FMOD_DSP_TYPE_COMPRESSOR, {}), -2});
        filters_on_.assign(kChannels, 0);
    }

    // One random change, its result checked against the model.
    void step() {
        Unit &u = units_[next() % units_.size()];
        const bool filter = &u - units_.data() < kFilters;
        switch (next() % 4) {
        case 0: {  // add, to a channel (filters) or the master (compressors)
            int path = -1;
            FMOD_RESULT r;
            if (filter) {
                path = int(next() % kChannels);
                if (u.path < 0 && filters_on_[size_t(path)] >= 2) return;
                r = FMOD_Channel_AddDSP(channels_[size_t(path)], u.dsp, nullptr);
            } else {
                r = FMOD_System_AddDSP(sys_, u.dsp, nullptr);
            }
            if (u.path != -2) {
                EXPECT_EQ(r, FMOD_ERR_INVALID_PARAM) << "adding an active unit";
            } else {
                EXPECT_EQ(r, FMOD_OK);
                u.path = path;
                if (path >= 0) filters_on_[size_t(path)]++;
            }
            break;
        }
        case 1:  // remove, active or not
            EXPECT_EQ(FMOD_DSP_Remove(u.dsp), FMOD_OK);
            if (u.path >= 0) filters_on_[size_t(u.path)]--;
            u.path = -2;
            break;
        case 2:  // a new setting, sometimes one the unit must refuse
            if (next() % 8 == 0) {
                EXPECT_EQ(FMOD_DSP_SetParameter(u.dsp, 0, 1e6f), FMOD_ERR_INVALID_PARAM);
            } else if (filter) {
                EXPECT_EQ(FMOD_DSP_SetParameter(u.dsp, 0, 20.0f * std::pow(1000.0f, uniform())),
                          FMOD_OK);
            } else {
                const int index = int(next() % 3);
                const float lo[] = {-60, 10, 20}, hi[] = {0, 200, 1000};
                EXPECT_EQ(FMOD_DSP_SetParameter(u.dsp, index,
                                                lo[index] + (hi[index] - lo[index]) * uniform()),
                          FMOD_OK);
            }
            break;
        case 3:  // a volume
            FMOD_Channel_SetVolume(channels_[next() % kChannels], uniform());
            break;
        }
        FMOD_BOOL on = -1;
        EXPECT_EQ(FMOD_DSP_GetActive(u.dsp, &on), FMOD_OK);
        EXPECT_EQ(on != 0, u.path != -2);
    }

private:
    struct Unit {
        FMOD_DSP *dsp;
        int path;  // channel index, -1 the master, -2 not active
    };
    std::uint32_t next() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return seed_ >> 8;
    }
    float uniform() { return float(next() % 65536) / 65535.0f; }

    FMOD_SYSTEM *sys_;
    std::vector<FMOD_CHANNEL *> channels_;
    std::vector<Unit> units_;
    std::vector<int> filters_on_;
    std::uint32_t seed_ = 2024;
};

// On the file output every block can be read back: no NaN, nothing louder
// than the tones allow.
TEST(UnitChurn, RenderStaysClean) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"), kRate, 64);
    Churn churn(fs.sys, dir);
    constexpr int kBlocks = 4000;  // about 5 s
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < 4; ++i) churn.step();
        fs.run(64);
    }
    const Rendered r = fs.finish();
    ASSERT_EQ(r.frames(), 64L * kBlocks);
    long bad = 0, loud = 0;
    for (float s : r.stereo) {
        bad += !std::isfinite(s);
        loud += std::fabs(s) > Churn::kBound;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(loud, 0) << "peak " << peak(r, 0, r.frames()) << " over " << Churn::kBound;
}

// On the no-sound output the mixer runs on its own thread while this one
// changes everything; run it under ThreadSanitizer to look for races.
TEST(UnitChurn, WhileTheMixerRunsOnItsThread) {
    TempDir dir;
    FMOD_SYSTEM *sys = nullptr;
    ASSERT_EQ(FMOD_System_Create(&sys), FMOD_OK);
    ASSERT_EQ(FMOD_System_SetOutput(sys, FMOD_OUTPUTTYPE_NOSOUND), FMOD_OK);
    ASSERT_EQ(FMODX_System_SetMixFormat(sys, kRate, 64), FMOD_OK);
    ASSERT_EQ(FMOD_System_Init(sys, 36, 0, nullptr), FMOD_OK);
    Churn churn(sys, dir);
    FMODX_STATS before{}, after{};
    ASSERT_EQ(FMODX_System_GetStats(sys, &before), FMOD_OK);
    for (int i = 0; i < 20000; ++i) {
        churn.step();
        FMOD_System_Update(sys);
        if (i % 8 == 0) {
            timespec ts{0, 200000};  // spread the changes over many blocks
            nanosleep(&ts, nullptr);
        }
    }
    ASSERT_EQ(FMODX_System_GetStats(sys, &after), FMOD_OK);
    EXPECT_GT(after.frames_mixed, before.frames_mixed) << "the mixer kept running";
    FMOD_System_Close(sys);
}

}  // namespace
