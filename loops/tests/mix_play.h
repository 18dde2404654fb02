// Playing loops through the audio library as the program does, for the mix
// tests: each loop at the program's volume of 0.98 through the master
// compressor as the program sets it (threshold 0 dB, attack 50 ms, release
// 500 ms, no make-up gain), into the library's file output at its own rate.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "loudness.h"
#include "render.h"

namespace mix {

constexpr int kRate = 48000;  // the library's own mixing rate
constexpr float kOnVolume = 0.98f;
constexpr long kSeconds = 10;

struct Heard {
    std::vector<float> l, r;
    long full_scale = 0;  // samples that reach 16-bit full scale once converted
    double peak_db = -1e9, lufs = 0;
};

inline Heard play(const std::vector<std::string> &names) {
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

inline std::vector<std::string> family(const char *stem) {
    std::vector<std::string> v;
    for (int i = 1; i <= 7; ++i) v.push_back(stem + std::to_string(i));
    return v;
}

}  // namespace mix
