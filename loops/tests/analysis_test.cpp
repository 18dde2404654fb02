// The measures themselves, on signals whose answer is known: the loops'
// figures are only as good as these.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis.h"
#include "loudness.h"

namespace {

// Checks the measures against synthetic signals whose results can be worked out by hand. tone()
// builds harmonics plus seeded noise at chosen levels, and the tests compare what the measures
// report with those levels, within tolerances. The noise sequence restarts on each call, so every
// run sees the same samples.
constexpr int kRate = 44100;

// harmonic_db[h] is the level of harmonic h + 1 against an amplitude of 0.3, so 0 dB peaks at 0.3.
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
        // Each uniform has variance 1/12, so twelve sum to variance 1 and mean 6, which the
        // starting -6 cancels; noise_rms is then the true RMS.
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
        // Dividing by 0.3 cancels tone()'s own scale, so the sine peaks at amp. Two equal channels
        // add 3.01 dB, which leaves 20 log10(amp) as the expected reading.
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
    // Noise power is the tone's power over the wanted ratio: p / 316.2 gives 25 dB.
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
    // At -200 dB the sine is negligible, leaving Gaussian noise.
    std::vector<float> noise = tone(100.0, {-200.0}, 0.1, kRate), sparse(kRate, 0.0f);
    for (size_t i = 0; i < sparse.size(); i += 441) sparse[i] = 1.0f;  // an echo every 10 ms
    EXPECT_NEAR(analysis::echo_density(noise, kRate / 2, kRate), 1.0, 0.1);
    // The 882-frame window holds two impulses, a share of 0.0023, or about 0.007 once normalised.
    EXPECT_LT(analysis::echo_density(sparse, kRate / 2, kRate), 0.1);
}

TEST(Analysis, CentroidAndPeakOfASine) {
    const std::vector<float> x = tone(1234.0, {0.0}, 0.0, kRate);
    EXPECT_NEAR(analysis::spectral_centroid(x, 0, 4096, kRate), 1234.0, 40.0);
    EXPECT_NEAR(analysis::peak_hz(x, 0, 8820, kRate, 1000.0, 1500.0), 1234.0, 0.5);
}

}  // namespace
