// The balance of the mix as a listener hears it, through the audio library
// as the program plays it (mix_play.h): how open the grooves are from the
// lows to the air, and how the beat carries everything else.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "analysis.h"
#include "mix_play.h"

namespace {

using mix::family;
using mix::Heard;
using mix::kRate;
using mix::play;

// The seven grooves (the beat, a bass and one loop of each family), heard as
// a listener's ear weighs a mix: no octave from 63 Hz to 4 kHz sticks out of
// their mean or sinks under it by more than 5 dB (no boom, no box, no honk),
// and the 8 kHz octave, the air, no more than 9 dB under the 1 kHz one.
TEST(MixBalance, GroovesAreOpenFromTheLowsToTheAir) {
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
TEST(MixBalance, TheBeatCarriesEverythingElse) {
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
