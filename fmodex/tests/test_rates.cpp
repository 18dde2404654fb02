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
    std::string path = dir.file("sine" + std::to_string(rate) + "_" + std::to_string(hz) + ".wav");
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
    std::vector<double> a(k * k), b(k), x(k), v(k);
    for (long i = from; i < to; ++i) {
        const double y = r.stereo[size_t(2 * i)];
        for (size_t p = 0; p < k; ++p) v[p] = basis(p, i);
        for (size_t p = 0; p < k; ++p) {
            b[p] += v[p] * y;
            for (size_t q = 0; q < k; ++q) a[p * k + q] += v[p] * v[q];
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

// Renders a 44.1 kHz loop at a 48 kHz mix at a volume: alone, so that it goes
// through a rate group, or after four streams at other rates have taken every
// group, so that it is resampled on its own.
Rendered render_44k(const TempDir &dir, const std::string &file, bool own_resampler) {
    FileSystem fs(dir.file("out.wav"), 48000, 256);
    if (own_resampler)
        for (int rate : {22050, 32000, 88200, 96000}) fs.stream(write_sine(dir, rate, 100, 0.1f));
    FMOD_Channel_SetVolume(fs.play(fs.stream(file)), 0.7f);
    fs.run(60000);
    return fs.finish();
}

// Through its group a 16-bit loop sounds as it does through a resampler of
// its own (the old way): the same frames within float rounding, once the
// group's later start is taken off (a whole number of frames, under 20 ms)
// and the first ramp left out (the grouped one ramps in its silence).
TEST(RateGroups, GroupSoundsLikeAResamplerOfItsOwn) {
    TempDir dir;
    const std::string file = dir.file("loop.wav");
    write_sound(file, 44100, 2, 30011, kPcm16, [](long i, int c) {
        return float(0.3 * std::sin(0.031 * double(i) + c) +
                     0.2 * std::sin(0.0007 * double(i * i % 100003)));
    });
    Rendered own = render_44k(dir, file, true);
    Rendered grouped = render_44k(dir, file, false);
    ASSERT_EQ(own.stereo.size(), grouped.stereo.size());
    ASSERT_GE(own.frames(), 60000);
    auto worst_at_shift = [&](long shift) {
        double worst = 0;
        for (long i = 512; i + shift < own.frames() && worst < 1e-3; ++i)  // after the ramp to 0.7
            for (int c = 0; c < 2; ++c)
                worst =
                    std::max(worst, double(std::fabs(own.stereo[size_t(2 * i + c)] -
                                                     grouped.stereo[size_t(2 * (i + shift) + c)])));
        return worst;
    };
    long first = 0;  // the group's silence before the stream is exact zeros
    while (first < 960 && grouped.stereo[size_t(2 * first)] == 0 &&
           grouped.stereo[size_t(2 * first + 1)] == 0)
        ++first;
    ASSERT_LT(first, 960);
    double best = 1e9;
    long best_shift = -1;
    for (long s = first; s <= first + 400;
         ++s) {  // the filter's response starts before the frame it is due
        const double w = worst_at_shift(s);
        if (w < best) best = w, best_shift = s;
    }
    EXPECT_LT(best, 1e-5) << "shifted by " << best_shift << " frames";
}

// Where the pulse near `around` peaks on one side, to a fraction of a frame
// (a parabola through the largest sample and its neighbours).
double peak_near(const Rendered &r, int side, long around, long span) {
    long best = around - span;
    for (long i = around - span; i <= around + span; ++i)
        if (r.stereo[size_t(2 * i + side)] > r.stereo[size_t(2 * best + side)]) best = i;
    const double a = r.stereo[size_t(2 * (best - 1) + side)], b = r.stereo[size_t(2 * best + side)],
                 c = r.stereo[size_t(2 * (best + 1) + side)];
    return double(best) + 0.5 * (a - c) / (a - 2 * b + c);
}

// Two 44.1 kHz pulse loops at a 48 kHz mix, the second started some blocks
// after the first: wherever the group's resampler was in its bursts at each
// start, the second sounds those mix frames after the first (to a frame), and
// each repeats every 4800 mix frames on the dot: 4410 file frames, wrap after
// wrap.  Muted for four of its pulses, the second comes back in its place.
// With a window kept to mix again as well: the group's chunks then run a
// steady lead ahead of the mix, and a start must still land on its frame.
TEST(RateGroups, LoopsOfOneRateStayAligned) {
    TempDir dir;
    const long len = 4410;
    for (int side = 0; side < 2; ++side)
        write_sound(dir.file("pulse" + std::to_string(side) + ".wav"), 44100, 2, len, kFloat,
                    [=](long i, int c) { return i == 0 && c == side ? 0.5f : 0.0f; });
    const int block = 100;
    for (int window : {0, 64})
        for (long gap : {700L, 1300L, 2900L, 4100L}) {
            SCOPED_TRACE("window " + std::to_string(window));
            FileSystem fs(dir.file("out.wav"), 48000, block, 36, window);
            fs.play(fs.stream(dir.file("pulse0.wav")));
            fs.run(gap);
            FMOD_CHANNEL *second = fs.play(fs.stream(dir.file("pulse1.wav")));
            fs.run(4 * 4800 + 2400);  // between two of its pulses
            FMOD_Channel_SetVolume(second, 0.0f);
            fs.run(4 * 4800);
            FMOD_Channel_SetVolume(second, 1.0f);
            fs.run(8 * 4800);
            Rendered r = fs.finish();
            const double first = peak_near(r, 0, 2400, 2399);
            for (int k = 0; k < 14; ++k) {
                const double left = peak_near(r, 0, long(first) + 4800 * k, 20);
                ASSERT_NEAR(left - first, 4800.0 * k, 0.01) << "gap " << gap << ", wrap " << k;
                const long due = long(first + double(gap)) + 4800 * k;
                if (k >= 5 && k <= 8) {  // muted
                    for (long i = due - 100; i < due + 100; ++i)
                        ASSERT_LT(std::fabs(r.stereo[size_t(2 * i + 1)]), 1e-6f)
                            << "gap " << gap << ", wrap " << k;
                    continue;
                }
                ASSERT_NEAR(peak_near(r, 1, due, 20) - left, double(gap), 1.1)
                    << "gap " << gap << ", wrap " << k;
            }
        }
}

// A lowpass and a highpass on a 44.1 kHz channel, set to 5 kHz, pass a 5 kHz
// tone at the level they give it at a 44.1 kHz mix: at a 48 kHz mix the
// channel's frames are still at 44.1 kHz when its units run, and so must be
// the units' coefficients (at 48 kHz ones the cutoff would sit at 4.6 kHz,
// 0.9 and 0.6 dB off).
TEST(RateGroups, ChannelUnitsRunAtTheirFramesRate) {
    TempDir dir;
    const std::string file = write_sine(dir, 44100, 5000, 0.4f);
    for (FMOD_DSP_TYPE type : {FMOD_DSP_TYPE_LOWPASS, FMOD_DSP_TYPE_HIGHPASS}) {
        double level[2];
        for (int mix_rate : {44100, 48000}) {
            FileSystem fs(dir.file("out.wav"), mix_rate, 256);
            FMOD_CHANNEL *ch = fs.play(fs.stream(file));
            FMOD_DSP *unit = nullptr;
            ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, type, &unit), FMOD_OK);
            ASSERT_EQ(FMOD_DSP_SetParameter(unit, FMOD_DSP_FILTER_CUTOFF, 5000.0f), FMOD_OK);
            ASSERT_EQ(FMOD_Channel_AddDSP(ch, unit, nullptr), FMOD_OK);
            fs.run(mix_rate);
            Rendered r = fs.finish();
            level[mix_rate == 48000] =
                fit_sines(r, {5000.0}, mix_rate / 4, mix_rate * 9 / 10).amp[0];
        }
        EXPECT_NEAR(20 * std::log10(level[1] / level[0]), 0.0, 0.02) << "unit type " << type;
    }
}

// A loop at the mix rate on the left and one in a group on the right, turned
// on together again and again at every phase of the group's resampler: the
// grouped one is heard later only by what the resampler holds back, a few
// milliseconds (printed), and never misses a change.
TEST(RateGroups, VolumeChangeDelayIsBounded) {
    TempDir dir;
    write_sound(dir.file("left.wav"), 48000, 2, 4800, kFloat,
                [](long, int c) { return c ? 0.0f : 0.5f; });
    write_sound(dir.file("right.wav"), 44100, 2, 4410, kFloat,
                [](long, int c) { return c ? 0.5f : 0.0f; });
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
