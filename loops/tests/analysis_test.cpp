// The measures themselves, on signals whose answer is known: the loops'
// figures are only as good as these.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis.h"
#include "loudness.h"

namespace {

// Synthesises sines, harmonic tones, noise and chords whose levels and pitches follow from
// arithmetic, then checks that the analysis functions and loops::lufs read those figures back
// within a tolerance. tone() feeds the tests of level, noise, density and frequency; chord() feeds
// those that take partials() on to key_share(), or through notes_heard() to clash_seconds(). The
// sample vectors carry no rate, so this one has to go to the generators and the measures alike.
constexpr int kRate = 44100;

// Each entry of harmonic_db is a level relative to an amplitude of 0.3, the fundamental first: 0
// dB peaks at 0.3, -20 dB at 0.03. The fixed seed makes the noise the same on every call.
std::vector<float> tone(double f0, std::vector<double> harmonic_db, double noise_rms, size_t n) {
    std::vector<float> x(n);
    uint64_t s = 12345;
    for (size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (size_t h = 0; h < harmonic_db.size(); ++h)
            v += 0.3 * std::pow(10.0, harmonic_db[h] / 20.0) *
                 std::sin(2.0 * M_PI * f0 * (h + 1) * i / kRate);
        // Gaussian noise from twelve uniforms.
        double g = -6.0;
        // Each uniform has mean 1/2 and variance 1/12, so twelve of them added to -6 have mean 0
        // and variance 1, and noise_rms is then the RMS of the noise.
        for (int k = 0; k < 12; ++k) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            g += static_cast<double>(s >> 11) / 9007199254740992.0;
        }
        x[i] = static_cast<float>(v + noise_rms * g);
    }
    return x;
}

TEST(Analysis, LoudnessOfASineOnBothChannels) {
    // BS.1770: a 1 kHz sine peaking at full scale on one channel reads -3.01 LUFS.
    for (double amp : {1.0, 0.1}) {
        // Dividing by 0.3 cancels the scale in tone(), so the peak is amp itself. The same sine on
        // both channels doubles the power, 3.01 dB more, which leaves 20 log10(amp): 0 for 1.0,
        // -20 for 0.1.
        const std::vector<float> x = tone(1000.0, {20.0 * std::log10(amp / 0.3)}, 0.0, 3 * kRate);
        EXPECT_NEAR(loops::lufs(x, x, kRate), 20.0 * std::log10(amp), 0.1) << amp;
    }
}

TEST(Analysis, HarmonicLevelsAndHarmonicsToNoise) {
    struct Case {
        double f0, noise_rms, hnr_db;
    };
    // Harmonics at 0, -10, -20 dB: power 0.3^2/2 (1 + 0.1 + 0.01).
    const double p = 0.045 * 1.11;
    // The noise power is p over 10^(hnr_db / 10); 316.2 is 10^2.5, hence 25 dB.
    const Case cases[] = {{110.0, std::sqrt(p / 10.0), 10.0},
                          {440.0, std::sqrt(p / 316.2), 25.0},
                          {1046.5, std::sqrt(p / 100.0), 20.0}};
    for (const Case &c : cases) {
        const std::vector<float> x = tone(c.f0, {0.0, -10.0, -20.0}, c.noise_rms, kRate);
        const auto h = analysis::harmonic_levels(x, 1000, 8192, c.f0, kRate, 3);
        EXPECT_NEAR(h[1], -10.0, 1.0) << c.f0;
        EXPECT_NEAR(h[2], -20.0, 1.5) << c.f0;
        EXPECT_NEAR(analysis::harmonics_to_noise(x, 1000, 4096, c.f0, kRate), c.hnr_db, 1.5)
            << c.f0;
    }
}

TEST(Analysis, EchoDensityTellsNoiseFromSparseEchoes) {
    // A harmonic at -200 dB peaks at 3e-11, which leaves practically nothing but the noise.
    std::vector<float> noise = tone(100.0, {-200.0}, 0.1, kRate), sparse(kRate, 0.0f);
    for (size_t i = 0; i < sparse.size(); i += 441) sparse[i] = 1.0f;  // an echo every 10 ms
    EXPECT_NEAR(analysis::echo_density(noise, kRate / 2, kRate), 1.0, 0.1);
    // The 20 ms window is 882 frames and holds two or three echoes, so the density is about 3 /
    // 882 / 0.3173, or 0.01.
    EXPECT_LT(analysis::echo_density(sparse, kRate / 2, kRate), 0.1);
}

TEST(Analysis, CentroidAndPeakOfASine) {
    const std::vector<float> x = tone(1234.0, {0.0}, 0.0, kRate);
    EXPECT_NEAR(analysis::spectral_centroid(x, 0, 4096, kRate), 1234.0, 40.0);
    EXPECT_NEAR(analysis::peak_hz(x, 0, 8820, kRate, 1000.0, 1500.0), 1234.0, 0.5);
}

// Held notes, each of four harmonics falling 4 dB apiece, at a level in dB.
struct Held {
    int midi;
    double db;
};
std::vector<float> chord(const std::vector<Held> &notes, size_t n) {
    std::vector<float> x(n, 0.0f);
    for (const Held &h : notes) {
        // Equal temperament from A4, MIDI 69: note 45 lies 24 semitones lower, so 440 / 4 = 110
        // Hz.
        const double f0 = 440.0 * std::exp2((h.midi - 69) / 12.0);
        for (int k = 1; k <= 4; ++k) {
            const double a = 0.1 * std::pow(10.0, (h.db - 4.0 * (k - 1)) / 20.0);
            for (size_t i = 0; i < n; ++i)
                x[i] += static_cast<float>(a * std::sin(2.0 * M_PI * k * f0 * i / kRate));
        }
    }
    return x;
}

TEST(Analysis, NotesHeardNameTheFundamentalAndKeyShareTheScale) {
    const auto a2 = analysis::partials(chord({{45, 0.0}}, 2 * kRate), kRate);
    const auto heard = analysis::notes_heard(a2, kRate);
    int named = 0;
    // An empty frame counts as a miss, and so does one whose first note is an octave off, such as
    // 57.
    for (const auto &frame : heard) named += !frame.empty() && frame[0].midi == 45;
    EXPECT_GE(named, static_cast<int>(heard.size()) * 9 / 10);
    // A minor's triad keeps to the key; A major's C# leaves it.
    EXPECT_GE(
        analysis::key_share(analysis::partials(chord({{57, 0}, {60, 0}, {64, 0}}, kRate), kRate)),
        0.99);
    // The four harmonics of C#4 are C#, C#, G# and C#, all outside the scale, so with three equal
    // notes about a third of the energy is lost and the share is near 0.67.
    EXPECT_LE(
        analysis::key_share(analysis::partials(chord({{57, 0}, {61, 0}, {64, 0}}, kRate), kRate)),
        0.8);
}

TEST(Analysis, ClashesAreNotesASemitoneOrATritoneApartAtComparableLevel) {
    struct Case {
        const char *what;
        std::vector<Held> a, b;  // b empty: the notes of a among themselves
        bool clash;
    };
    // In semitones the pairs lie 1, 3, 6, 1, 13, 11 and 3 apart. The second semitone must not
    // count, because 30 dB is past the default limit of 10 dB between two notes.
    const Case cases[] = {
        {"E4 and F4", {{64, 0}, {65, 0}}, {}, true},
        {"E4 and G4", {{64, 0}, {67, 0}}, {}, false},
        {"B3 and F4, a tritone", {{59, 0}, {65, 0}}, {}, true},
        {"E4 and F4, the F 30 dB down", {{64, 0}, {65, -30}}, {}, false},
        {"E4 against F5, a minor ninth", {{64, 0}}, {{77, 0}}, true},
        {"F4 against E5, a major seventh", {{65, 0}}, {{76, 0}}, false},
        {"A3 against C4", {{57, 0}}, {{60, 0}}, false},
    };
    constexpr size_t kLen = 2 * kRate;
    for (const Case &c : cases) {
        const auto a = analysis::notes_heard(analysis::partials(chord(c.a, kLen), kRate), kRate);
        double s = 0.0;
        if (c.b.empty()) {
            s = analysis::clash_seconds(a, kRate);
        } else {
            const auto b =
                analysis::notes_heard(analysis::partials(chord(c.b, kLen), kRate), kRate);
            s = analysis::clash_seconds(a, b, kRate);
        }
        // The notes last the whole 2 s, so a clash must be found for at least nine tenths of it.
        if (c.clash)
            EXPECT_GE(s, 1.8) << c.what;
        else
            EXPECT_EQ(s, 0.0) << c.what;
    }
}

}  // namespace
