// The loops together as the program plays them: through the audio library's
// file output at its own rate, each loop that sounds at the program's volume
// of 0.98, the master compressor as the program sets it (threshold 0 dB,
// attack 50 ms, release 500 ms, no make-up gain) and nothing else attached.
// Any combination the keys allow must stay clean; what a player hears most
// must be loud enough.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis.h"
#include "loudness.h"
#include "render.h"

namespace {

constexpr int kRate = 48000;  // the library's own mixing rate
constexpr float kOnVolume = 0.98f;
constexpr long kSeconds = 10;

struct Heard {
    std::vector<float> l, r;
    long full_scale = 0;  // samples that reach 16-bit full scale once converted
    double peak_db = -1e9, lufs = 0;
};

Heard play(const std::vector<std::string> &names) {
    fmodex_test::TempDir dir;
    fmodex_test::FileSystem fs(dir.file("mix.wav"), kRate, 512, 36);
    for (const std::string &n : names) {
        FMOD_CHANNEL *c = fs.play(fs.stream(std::string(LOOPS_DIR) + "/" + n + ".wav"));
        EXPECT_EQ(FMOD_Channel_SetVolume(c, kOnVolume), FMOD_OK);
    }
    FMOD_DSP *comp = nullptr;
    EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_COMPRESSOR, &comp), FMOD_OK);
    EXPECT_EQ(FMOD_System_AddDSP(fs.sys, comp, nullptr), FMOD_OK);
    const float params[] = {0.0f, 50.0f, 500.0f, 0.0f};
    for (int p = 0; p < 4; ++p) EXPECT_EQ(FMOD_DSP_SetParameter(comp, p, params[p]), FMOD_OK);
    fs.run(kSeconds * kRate);
    const fmodex_test::Rendered out = fs.finish();
    Heard h;
    constexpr float kFull = 32767.0f / 32768.0f;
    for (size_t i = 0; i + 1 < out.stereo.size(); i += 2) {
        h.l.push_back(out.stereo[i]);
        h.r.push_back(out.stereo[i + 1]);
        for (float v : {out.stereo[i], out.stereo[i + 1]}) {
            h.full_scale += std::fabs(v) >= kFull;
            h.peak_db = std::max(h.peak_db, 20.0 * std::log10(std::fabs(v) + 1e-30));
        }
    }
    h.lufs = loops::lufs(h.l, h.r, kRate);
    return h;
}

std::vector<std::string> family(const char *stem) {
    std::vector<std::string> v;
    for (int i = 1; i <= 7; ++i) v.push_back(stem + std::to_string(i));
    return v;
}

// The beat, one bass line and all 28 instruments: the loudest the keys allow.
TEST(Mix, EverythingOnStaysUnderFullScale) {
    for (int bass = 1; bass <= 7; ++bass) {
        std::vector<std::string> names{"beat", "basse" + std::to_string(bass)};
        for (const char *stem : {"delay", "flute", "organ", "shamisen"})
            for (const std::string &n : family(stem)) names.push_back(n);
        const Heard h = play(names);
        std::printf(
            "beat + basse%d + 28 instruments: %ld samples at full scale, peak %.2f dBFS, %.1f "
            "LUFS\n",
            bass, h.full_scale, h.peak_db, h.lufs);
        EXPECT_EQ(h.full_scale, 0) << "basse" << bass;
    }
}

TEST(Mix, WhatIsHeardMostIsLoudEnough) {
    const Heard beat = play({"beat"});
    std::printf("beat alone: %.1f LUFS, peak %.2f dBFS\n", beat.lufs, beat.peak_db);
    EXPECT_GE(beat.lufs, -24.0);
    EXPECT_LE(beat.lufs, -18.0);
    for (int k = 1; k <= 7; ++k) {
        const std::string i = std::to_string(k);
        const Heard h =
            play({"beat", "basse" + i, "delay" + i, "flute" + i, "organ" + i, "shamisen" + i});
        std::printf(
            "beat + basse%s + delay, flute, organ, shamisen %s: %.1f LUFS, peak %.2f dBFS, %ld at "
            "full scale\n",
            i.c_str(), i.c_str(), h.lufs, h.peak_db, h.full_scale);
        EXPECT_GE(h.lufs, -18.0) << k;
        EXPECT_LE(h.lufs, -13.0) << k;
        EXPECT_EQ(h.full_scale, 0) << k;
    }
}

// The seven grooves (the beat, a bass and one loop of each family), heard as
// a listener's ear weighs a mix: no octave from 63 Hz to 4 kHz sticks out of
// their mean or sinks under it by more than 5 dB (no boom, no box, no honk),
// and the 8 kHz octave, the air, no more than 9 dB under the 1 kHz one.
TEST(Mix, GroovesAreOpenFromTheLowsToTheAir) {
    for (int k = 1; k <= 7; ++k) {
        const std::string i = std::to_string(k);
        const Heard h =
            play({"beat", "basse" + i, "delay" + i, "flute" + i, "organ" + i, "shamisen" + i});
        std::vector<float> mono(h.l.size());
        for (size_t n = 0; n < mono.size(); ++n) mono[n] = 0.5f * (h.l[n] + h.r[n]);
        const std::vector<double> oct = analysis::octave_db(mono, kRate);
        double mean = 0.0;
        for (size_t b = 0; b < 7; ++b) mean += oct[b] / 7.0;
        std::printf("groove %d, octaves 63 Hz .. 8 kHz about their mean (63 Hz .. 4 kHz):", k);
        for (double o : oct) std::printf(" %+.1f", o - mean);
        std::printf(" dB\n");
        for (size_t b = 0; b < 7; ++b)
            EXPECT_LE(std::abs(oct[b] - mean), 5.0) << k << ", octave " << b;
        EXPECT_GE(oct[7] - oct[4], -9.0) << k;
    }
}

// With every loop on, the beat still carries the mix: no more than 8 LU
// under everything else together.
TEST(Mix, TheBeatCarriesEverythingElse) {
    std::vector<std::string> rest{"basse1"};
    for (const char *stem : {"delay", "flute", "organ", "shamisen"})
        for (const std::string &n : family(stem)) rest.push_back(n);
    const Heard beat = play({"beat"});
    const Heard others = play(rest);
    std::printf("beat %.1f LUFS, everything else %.1f LUFS: the beat %.1f LU under\n", beat.lufs,
                others.lufs, others.lufs - beat.lufs);
    EXPECT_LE(others.lufs - beat.lufs, 8.0);
}

}  // namespace
