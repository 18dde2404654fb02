// test_rates.cpp - streams at other rates than the mix's: summed with the
// others of their rate and resampled once, or on their own when every group
// is taken; pitch, level, purity, alignment, units at the right rate, and the
// delay a group adds to a volume change.
#include <algorithm>
#include <numeric>

#include "render.h"

namespace fmodex_test {
namespace {

constexpr int kFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kPcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// A one-second sine file: whole cycles, so it loops without a seam.
std::string write_sine(const TempDir &dir, int rate, int hz, float amp, int format = kFloat) {
    const std::string path = dir.file("sine" + std::to_string(rate) + "_" + std::to_string(hz) + ".wav");
    write_sound(path, rate, 2, rate, format, [=](long i, int) {
        return float(amp * std::sin(2 * M_PI * hz * double(i) / rate));
    });
    return path;
}

// Least-squares fit of sines at the given frequencies to the left side of
// frames [from, to): the amplitude of each, and what is left, in dB below the
// fitted sum.
struct Fit {
    std::vector<double> amp;
    double snr_db = 0;
};

Fit fit_sines(const Rendered &r, const std::vector<double> &hz, long from, long to) {
    const size_t k = 2 * hz.size();
    auto basis = [&](size_t j, long i) {
        const double w = 2 * M_PI * hz[j / 2] * double(i) / r.rate;
        return j % 2 ? std::cos(w) : std::sin(w);
    };
    std::vector<double> a(k * k), b(k), x(k);
    for (long i = from; i < to; ++i) {
        const double y = r.stereo[size_t(2 * i)];
        for (size_t p = 0; p < k; ++p) {
            b[p] += basis(p, i) * y;
            for (size_t q = 0; q < k; ++q) a[p * k + q] += basis(p, i) * basis(q, i);
        }
    }
    for (size_t c = 0; c < k; ++c) {  // Gauss-Jordan; the normal matrix is well conditioned
        for (size_t rr = 0; rr < k; ++rr) {
            if (rr == c) continue;
            const double f = a[rr * k + c] / a[c * k + c];
            for (size_t q = 0; q < k; ++q) a[rr * k + q] -= f * a[c * k + q];
            b[rr] -= f * b[c];
        }
    }
    for (size_t c = 0; c < k; ++c) x[c] = b[c] / a[c * k + c];
    Fit fit;
    double sig = 0, err = 0;
    for (long i = from; i < to; ++i) {
        double model = 0;
        for (size_t p = 0; p < k; ++p) model += x[p] * basis(p, i);
        sig += model * model;
        err += std::pow(r.stereo[size_t(2 * i)] - model, 2);
    }
    for (size_t j = 0; j < hz.size(); ++j) fit.amp.push_back(std::hypot(x[2 * j], x[2 * j + 1]));
    fit.snr_db = 10 * std::log10(sig / std::max(err, 1e-30));
    return fit;
}

// Streams at six rates at once at a 48 kHz mix: one at the mix rate, four in
// the four rate groups, and one more rate that finds no group and is
// resampled on its own.  Each sine comes out at its own pitch and its level
// times its volume, and nothing else comes out.
TEST(RateGroups, SixRatesKeepPitchAndLevel) {
    struct Source {
        int rate, hz;
        float amp, volume;
    } sources[] = {
        {48000, 440, 0.1f, 1.0f},  {44100, 1000, 0.1f, 0.5f}, {22050, 1750, 0.1f, 0.98f},
        {96000, 3100, 0.1f, 0.7f}, {32000, 2300, 0.1f, 1.0f}, {11025, 620, 0.1f, 0.8f},
    };
    TempDir dir;
    FileSystem fs(dir.file("out.wav"), 48000, 128);
    std::vector<double> hz;
    for (const Source &s : sources) {
        FMOD_CHANNEL *ch = fs.play(fs.stream(write_sine(dir, s.rate, s.hz, s.amp)));
        FMOD_Channel_SetVolume(ch, s.volume);
        hz.push_back(s.hz);
    }
    fs.run(48000 * 3 / 2);  // past every file's wrap
    Rendered r = fs.finish();
    Fit fit = fit_sines(r, hz, 4800, 72000);
    for (size_t j = 0; j < hz.size(); ++j)
        EXPECT_NEAR(fit.amp[j], sources[j].amp * sources[j].volume, 1e-4)
            << sources[j].rate << " Hz file";
    EXPECT_GT(fit.snr_db, 100.0);
}

// Renders a 44.1 kHz loop at a 48 kHz mix through volume changes: alone, so
// that it goes through a rate group, or after four streams at other rates
// have taken every group, so that it is resampled on its own.
Rendered render_44k(const TempDir &dir, const std::string &file, bool own_resampler, int block) {
    FileSystem fs(dir.file("out.wav"), 48000, block);
    if (own_resampler)
        for (int rate : {22050, 32000, 88200, 96000}) fs.stream(write_sine(dir, rate, 100, 0.1f));
    FMOD_CHANNEL *ch = fs.play(fs.stream(file));
    for (float v : {0.7f, 0.0f, 0.98f}) {
        fs.run(12000);
        FMOD_Channel_SetVolume(ch, v);
    }
    fs.run(24000);
    return fs.finish();
}

// Through its group a 16-bit loop sounds as it does through a resampler of
// its own (the old way): the same frames within float rounding, at steady
// volume; a volume change comes later by what the group's resampler holds
// back, so the stretches right after each change are left out.
TEST(RateGroups, GroupSoundsLikeAResamplerOfItsOwn) {
    TempDir dir;
    const std::string file = dir.file("loop.wav");
    write_sound(file, 44100, 2, 30011, kPcm16, [](long i, int c) {
        return float(0.3 * std::sin(0.031 * double(i) + c) + 0.2 * std::sin(0.0007 * double(i * i % 100003)));
    });
    Rendered own = render_44k(dir, file, true, 256);
    Rendered grouped = render_44k(dir, file, false, 256);
    ASSERT_EQ(own.stereo.size(), grouped.stereo.size());
    ASSERT_GE(own.frames(), 60000);
    double worst = 0;
    long worst_at = -1;
    for (long i = 0; i < own.frames(); ++i) {
        if (i % 12032 < 1024 && i > 1024) continue;  // a change and its ramp (changes at multiples of 12032)
        for (int c = 0; c < 2; ++c) {
            const double d = std::fabs(own.stereo[size_t(2 * i + c)] - grouped.stereo[size_t(2 * i + c)]);
            if (d > worst) worst = d, worst_at = i;
        }
    }
    EXPECT_LT(worst, 1e-5) << "at frame " << worst_at;
}

// A loop at the mix rate on the left and one in a group on the right, turned
// on together again and again at every phase of the group's resampler: the
// grouped one is heard later only by what the resampler holds back, a few
// milliseconds (printed), and never misses a change.
TEST(RateGroups, VolumeChangeDelayIsBounded) {
    TempDir dir;
    write_sound(dir.file("left.wav"), 48000, 2, 4800, kFloat, [](long, int c) { return c ? 0.0f : 0.5f; });
    write_sound(dir.file("right.wav"), 44100, 2, 4410, kFloat, [](long, int c) { return c ? 0.5f : 0.0f; });
    const int block = 128;
    FileSystem fs(dir.file("out.wav"), 48000, block);
    FMOD_CHANNEL *left = fs.play(fs.stream(dir.file("left.wav")));
    FMOD_CHANNEL *right = fs.play(fs.stream(dir.file("right.wav")));
    std::vector<long> ons;
    long frame = 0;
    auto run_to = [&](long to) {
        fs.run(to - frame);
        frame += (to - frame + block - 1) / block * block;
    };
    for (FMOD_CHANNEL *ch : {left, right}) FMOD_Channel_SetVolume(ch, 0.0f);
    for (int j = 0; j < 40; ++j) {
        run_to(frame + 29 * block);
        ons.push_back(frame);
        for (FMOD_CHANNEL *ch : {left, right}) FMOD_Channel_SetVolume(ch, 1.0f);
        run_to(frame + 12 * block);
        for (FMOD_CHANNEL *ch : {left, right}) FMOD_Channel_SetVolume(ch, 0.0f);
    }
    run_to(frame + 29 * block);
    Rendered r = fs.finish();
    std::vector<double> delays_ms;
    for (long on : ons) {
        long heard[2] = {-1, -1};
        for (int side = 0; side < 2; ++side)
            for (long i = on; i < on + 12 * block && heard[side] < 0; ++i)
                if (r.stereo[size_t(2 * i + side)] >= 0.25f) heard[side] = i;
        ASSERT_GE(heard[0], 0) << "the change at " << on << " on the left";
        ASSERT_GE(heard[1], 0) << "the change at " << on << " on the right";
        delays_ms.push_back(double(heard[1] - heard[0]) * 1000.0 / 48000);
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf("added delay of a group at 44.1 -> 48 kHz: median %.2f ms, max %.2f ms\n",
                delays_ms[delays_ms.size() / 2], delays_ms.back());
    EXPECT_GE(delays_ms.front(), 0.0);
    EXPECT_LE(delays_ms.back(), 10.0);
}

}  // namespace
}  // namespace fmodex_test
