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
#include "mix_play.h"

namespace {

using mix::family;
using mix::Heard;
using mix::play;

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

}  // namespace
