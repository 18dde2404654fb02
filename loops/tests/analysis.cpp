// The measures of analysis.h.
#include "analysis.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace analysis {

// Reduces stretches of mono signal to single figures or short lists of dB levels. The spectral
// measures go through magnitudes(), which windows a stretch, pads it and hands it to fft(); their
// callers turn bin numbers into Hz with rate / size. Harmonics-to-noise, echo density and RMS work
// on the samples directly. The band levels of third_octave_db() are the input spectral_distance()
// expects. Nothing is kept between calls, so they can be made in any order.
void fft(std::vector<std::complex<double>> &x) {
    const size_t n = x.size();
    // Bit-reversal reordering: j counts in step with i but carries from the top bit down, so for n
    // = 8 it runs 4, 2, 6, 1 and so on. The butterflies below need this order to work in place.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        // The test i < j swaps each pair once; swapping again at the mirrored index would undo it.
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w =
            std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            for (size_t k = 0; k < len / 2; ++k, wk *= w) {
                const auto a = x[i + k], b = x[i + k + len / 2] * wk;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
}

namespace {

constexpr double kPi = std::numbers::pi;

using Spectrum = std::vector<std::complex<double>>;

size_t pow2_at_least(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

double hann(size_t i, size_t len) {
    return 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(len));
}

// |X| of the Hann-windowed stretch, zero-padded to `size` (0: the next power
// of two), bins 0..size/2. Frames past the end of x count as silence.
std::vector<double> magnitudes(const std::vector<float> &x, size_t start, size_t len,
                               size_t size = 0) {
    // A caller's own size must be a power of two for fft() and no smaller than len, because the
    // loop below writes buf[0..len-1].
    if (size == 0) size = pow2_at_least(len);
    Spectrum buf(size);
    for (size_t i = 0; i < len && start + i < x.size(); ++i) buf[i] = hann(i, len) * x[start + i];
    fft(buf);
    // The input is real, so the bins above size / 2 only mirror those below.
    std::vector<double> mag(size / 2 + 1);
    for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::abs(buf[k]);
    return mag;
}

}  // namespace

std::vector<double> harmonic_levels(const std::vector<float> &x, size_t start, size_t len,
                                    double f0, int rate, int count) {
    // Padding to at least 16384 gives bins of 2.69 Hz at 44100, close enough together that the
    // strongest bin sits near the harmonic's true top.
    const size_t size = std::max<size_t>(pow2_at_least(len), 16384);
    const std::vector<double> mag = magnitudes(x, start, len, size);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(size);
    std::vector<double> amp(static_cast<size_t>(count));
    for (int h = 1; h <= count; ++h) {
        // For f0 = 110 at 44100 and size 16384, harmonic 1 searches bins 30 to 51. The floor of 1
        // keeps DC out, and a harmonic beyond the last bin leaves the range empty and its level at
        // 0.
        const size_t lo = static_cast<size_t>(std::max(1.0, (h - 0.25) * f0 / bin_hz));
        const size_t hi = std::min(mag.size() - 1, static_cast<size_t>((h + 0.25) * f0 / bin_hz));
        double best = 0.0;
        for (size_t k = lo; k <= hi; ++k) best = std::max(best, mag[k]);
        amp[static_cast<size_t>(h - 1)] = best;
    }
    std::vector<double> db(amp.size());
    for (size_t h = 0; h < amp.size(); ++h) db[h] = 20.0 * std::log10((amp[h] + 1e-30) / amp[0]);
    return db;
}

double harmonics_to_noise(const std::vector<float> &x, size_t start, size_t len, double f0,
                          int rate) {
    std::vector<double> w(len), xw(len);
    for (size_t i = 0; i < len; ++i) {
        w[i] = hann(i, len);
        xw[i] = start + i < x.size() ? w[i] * x[start + i] : 0.0;
    }
    const auto autocorr = [len](const std::vector<double> &s, size_t lag) {
        double sum = 0.0;
        for (size_t i = 0; i + lag < len; ++i) sum += s[i] * s[i + lag];
        return sum;
    };
    // The window's taper alone makes the autocorrelation shrink with lag; dividing by the window's
    // own curve keeps that from being counted as noise. len must reach well past 1.2 periods, or
    // that divisor falls to zero.
    const double x0 = autocorr(xw, 0), w0 = autocorr(w, 0);
    // Silence has no energy to normalise by, so it leaves before the division.
    if (x0 <= 0.0) return -std::numeric_limits<double>::infinity();
    // The normalised autocorrelation, corrected for the window's own.
    const auto r = [&](size_t lag) { return (autocorr(xw, lag) / x0) / (autocorr(w, lag) / w0); };
    const double period = rate / f0;
    const size_t lo = static_cast<size_t>(0.8 * period), hi = static_cast<size_t>(1.2 * period) + 1;
    size_t best = lo;
    double rbest = -1.0;
    // The table runs one lag beyond the search range on both sides, so the parabola has two
    // neighbours even when the best lag is lo or hi.
    std::vector<double> rs(hi + 2);
    for (size_t lag = lo - 1; lag <= hi + 1; ++lag) rs[lag] = r(lag);
    for (size_t lag = lo; lag <= hi; ++lag)
        if (rs[lag] > rbest) {
            rbest = rs[lag];
            best = lag;
        }
    // The true peak lies between frames: a parabola through the three
    // around the best lag.
    const double a = rs[best - 1], b = rs[best], c = rs[best + 1];
    const double denom = a - 2.0 * b + c;
    // Height of the parabola's top, used only where the three points curve downwards. With a =
    // 0.90, b = 0.96, c = 0.94, denom is -0.08 and the peak 0.9625, which gives about 14.1 dB.
    double peak = denom < 0.0 ? b - 0.125 * (a - c) * (a - c) / denom : b;
    // Interpolation can reach 1 or more, where the ratio below breaks down; the clamp caps the
    // result near 90 dB.
    peak = std::min(peak, 1.0 - 1e-9);
    if (peak <= 0.0) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(peak / (1.0 - peak));
}

double spectral_centroid(const std::vector<float> &x, size_t start, size_t len, int rate,
                         double floor_hz) {
    const size_t size = std::max<size_t>(pow2_at_least(len), 4096);
    const std::vector<double> mag = magnitudes(x, start, len, size);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(size);
    double num = 0.0, den = 0.0;
    // Starts at the first bin above the floor: with 40 Hz and bins of 10.77 Hz that is bin 4, at
    // 43.1 Hz. The weights are magnitudes, not powers.
    for (size_t k = static_cast<size_t>(floor_hz / bin_hz) + 1; k < mag.size(); ++k) {
        num += k * bin_hz * mag[k];
        den += mag[k];
    }
    return den > 0.0 ? num / den : 0.0;
}

std::vector<double> third_octave_db(const std::vector<float> &x, int rate) {
    constexpr size_t kSize = 8192;
    std::vector<double> psd(kSize / 2 + 1, 0.0);
    // Frames overlap by half, so samples that the window fades in one frame count more in the
    // next. A signal shorter than one frame adds nothing, and its bands all read -300 dB.
    for (size_t at = 0; at + kSize <= x.size(); at += kSize / 2) {
        const std::vector<double> mag = magnitudes(x, at, kSize);
        for (size_t k = 0; k < psd.size(); ++k) psd[k] += mag[k] * mag[k];
    }
    const double bin_hz = static_cast<double>(rate) / kSize;
    std::vector<double> bands;
    for (int b = 0; b < 24; ++b) {
        const double centre = 50.0 * std::exp2(b / 3.0);
        // Edges lie a sixth of an octave either side of the centre, so neighbouring bands meet.
        // The 50 Hz band spans 44.5 to 56.1 Hz, which at 44100 takes in bins 9 and 10.
        const double lo = centre * std::exp2(-1.0 / 6.0), hi = centre * std::exp2(1.0 / 6.0);
        double sum = 0.0;
        for (size_t k = static_cast<size_t>(std::ceil(lo / bin_hz));
             k < psd.size() && k * bin_hz < hi; ++k)
            sum += psd[k];
        bands.push_back(10.0 * std::log10(sum + 1e-30));
    }
    return bands;
}

double spectral_distance(const std::vector<double> &a, const std::vector<double> &b) {
    const auto total_db = [](const std::vector<double> &s) {
        double p = 0.0;
        for (double d : s) p += std::pow(10.0, d / 10.0);
        return 10.0 * std::log10(p);
    };
    // Removes a plain difference in loudness: if b is a lowered by 6 dB throughout, shift is 6 and
    // each d is 0. b needs at least as many bands as a.
    const double shift = total_db(a) - total_db(b);
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i] - shift;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(a.size()));
}

double echo_density(const std::vector<float> &ir, size_t at, int rate) {
    const size_t half = static_cast<size_t>(0.010 * rate);
    // The window is cut short at the ends of the response; an `at` far enough past the end leaves
    // it empty and yields 0.
    const size_t lo = at > half ? at - half : 0, hi = std::min(ir.size(), at + half);
    if (hi <= lo) return 0.0;
    double sq = 0.0;
    for (size_t i = lo; i < hi; ++i) sq += double(ir[i]) * ir[i];
    const double sigma = std::sqrt(sq / static_cast<double>(hi - lo));
    size_t outside = 0;
    // The comparison is strict, so a silent window, with sigma 0, counts no samples and gives 0.
    for (size_t i = lo; i < hi; ++i) outside += std::abs(ir[i]) > sigma;
    return static_cast<double>(outside) / static_cast<double>(hi - lo) /
           std::erfc(1.0 / std::sqrt(2.0));
}

double peak_hz(const std::vector<float> &x, size_t start, size_t len, int rate, double lo_hz,
               double hi_hz) {
    constexpr size_t kSize = 65536;
    const std::vector<double> mag = magnitudes(x, start, len, kSize);
    const double bin_hz = static_cast<double>(rate) / kSize;
    // lo_hz must be at least one bin (0.67 Hz at 44100), since the refinement reads mag[best - 1].
    size_t best = static_cast<size_t>(lo_hz / bin_hz);
    for (size_t k = best; k * bin_hz <= hi_hz && k + 1 < mag.size(); ++k)
        if (mag[k] > mag[best]) best = k;
    // The parabola is fitted to logarithms because a windowed sine's peak is close to parabolic on
    // that scale; the small constant keeps log() finite on empty bins.
    const double a = std::log(mag[best - 1] + 1e-30), b = std::log(mag[best] + 1e-30),
                 c = std::log(mag[best + 1] + 1e-30);
    const double denom = a - 2.0 * b + c;
    const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return (static_cast<double>(best) + offset) * bin_hz;
}

double rms_db(const std::vector<float> &x, size_t start, size_t len) {
    double sum = 0.0;
    for (size_t i = start; i < start + len && i < x.size(); ++i) sum += double(x[i]) * x[i];
    // Dividing by len rather than by the frames found makes those past the end count as silence.
    // Digital silence reads -300 dB.
    return 10.0 * std::log10(sum / static_cast<double>(len) + 1e-30);
}

std::vector<float> read_wav(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<float> v;
    if (info.channels == 2) {
        v.resize(static_cast<size_t>(info.frames) * 2);
        // The second resize trims the buffer to the frames actually read, should the file deliver
        // fewer than its header announces.
        v.resize(static_cast<size_t>(sf_readf_float(f, v.data(), info.frames)) * 2);
    }
    sf_close(f);
    return v;
}

}  // namespace analysis
