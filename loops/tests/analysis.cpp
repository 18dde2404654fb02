// The measures of analysis.h.
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "stereo_file.h"

namespace analysis {

// Transforms in place with radix-2 steps and no scaling, so a sum of n samples comes out n times
// their mean. The length must be a power of two: with 6 values the pass at len 4 would index past
// the end.
void fft(std::vector<std::complex<double>> &x) {
    const size_t n = x.size();
    // j follows i with its bits reversed, by adding one from the top bit downwards: for n = 8, i =
    // 1, 2, 3 gives j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w =
            std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            // The twiddle is stepped by multiplication instead of a sine and cosine per butterfly,
            // and starts again from 1 in each block.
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

// Gives fft() a length it can take: 1000 becomes 1024, an exact power stays as it is, and 0 gives
// 1.
size_t pow2_at_least(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// The periodic form, divided by len and not len - 1: copies half a window apart sum to exactly
// one, which third_octave_db's half-overlapped steps rely on for even weighting.
double hann(size_t i, size_t len) {
    return 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(len));
}

// |X| of the Hann-windowed stretch, zero-padded to `size` (0: the next power
// of two), bins 0..size/2. Frames past the end of x count as silence.
std::vector<double> magnitudes(const std::vector<float> &x, size_t start, size_t len,
                               size_t size = 0) {
    if (size == 0) size = pow2_at_least(len);
    Spectrum buf(size);
    // size must be at least len, or this writes past buf; the zeros left after the stretch only
    // sample the same spectrum more finely.
    for (size_t i = 0; i < len && start + i < x.size(); ++i) buf[i] = hann(i, len) * x[start + i];
    fft(buf);
    // The input is real, so the bins above size/2 mirror those below and are left out.
    std::vector<double> mag(size / 2 + 1);
    for (size_t k = 0; k < mag.size(); ++k) mag[k] = std::abs(buf[k]);
    return mag;
}

}  // namespace

// Takes the strongest bin near each multiple of f0 and gives it in dB relative to the fundamental,
// so the first entry is about 0.
std::vector<double> harmonic_levels(const std::vector<float> &x, size_t start, size_t len,
                                    double f0, int rate, int count) {
    // At 44.1 kHz the minimum size puts bins about 2.7 Hz apart, so that a short stretch still has
    // bins close to a harmonic's true peak.
    const size_t size = std::max<size_t>(pow2_at_least(len), 16384);
    const std::vector<double> mag = magnitudes(x, start, len, size);
    const double bin_hz = static_cast<double>(rate) / static_cast<double>(size);
    std::vector<double> amp(static_cast<size_t>(count));
    for (int h = 1; h <= count; ++h) {
        // The search spans a quarter of f0 either side, so neighbouring harmonics cannot be taken
        // for this one: with f0 = 220 the second is sought from 385 to 495 Hz. Starting at bin 1
        // or higher keeps DC out.
        const size_t lo = static_cast<size_t>(std::max(1.0, (h - 0.25) * f0 / bin_hz));
        // For a harmonic beyond half the sample rate, hi is cut to below lo, the loop does not run
        // and its amplitude stays 0; the 1e-30 below then keeps its logarithm finite.
        const size_t hi = std::min(mag.size() - 1, static_cast<size_t>((h + 0.25) * f0 / bin_hz));
        double best = 0.0;
        for (size_t k = lo; k <= hi; ++k) best = std::max(best, mag[k]);
        amp[static_cast<size_t>(h - 1)] = best;
    }
    std::vector<double> db(amp.size());
    for (size_t h = 0; h < amp.size(); ++h) db[h] = 20.0 * std::log10((amp[h] + 1e-30) / amp[0]);
    return db;
}

// Reads the periodic share of the power, r, off the autocorrelation one period away, and returns r
// against the rest: r = 0.5 gives 0 dB, r = 0.99 about 20 dB.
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
    // Lag 0 is the total power, which normalises both autocorrelations. The window's taper alone
    // lowers the signal's autocorrelation as the lag grows; dividing by the window's own brings a
    // steady periodic tone back to about 1.
    const double x0 = autocorr(xw, 0), w0 = autocorr(w, 0);
    // Silence has no periodic part, and going on would divide by zero.
    if (x0 <= 0.0) return -std::numeric_limits<double>::infinity();
    // The normalised autocorrelation, corrected for the window's own.
    const auto r = [&](size_t lag) { return (autocorr(xw, lag) / x0) / (autocorr(w, lag) / w0); };
    const double period = rate / f0;
    // The period may be off by a fifth either way: 441 Hz at 44.1 kHz has a period of 100 frames,
    // searched from lag 80 to 121. len must be well above the longest lag, or the window's
    // autocorrelation has nothing left to divide by.
    const size_t lo = static_cast<size_t>(0.8 * period), hi = static_cast<size_t>(1.2 * period) + 1;
    size_t best = lo;
    double rbest = -1.0;
    // One lag more than the search range is worked out at both ends, so the parabola has its
    // neighbours even when the best lag is at an edge.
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
    // A negative denom means the three points bend downwards and have a top. With 0.90, 0.98 and
    // 0.94 it is -0.12, and the peak rises to about 0.9817.
    const double denom = a - 2.0 * b + c;
    double peak = denom < 0.0 ? b - 0.125 * (a - c) * (a - c) / denom : b;
    // Interpolation and the window correction can push the peak to 1 or over, where the logarithm
    // fails; the cap limits the result to about 90 dB.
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
    // Starts at the first bin above floor_hz, so a floor of 0 still leaves out DC. The weights are
    // magnitudes, not powers.
    for (size_t k = static_cast<size_t>(floor_hz / bin_hz) + 1; k < mag.size(); ++k) {
        num += k * bin_hz * mag[k];
        den += mag[k];
    }
    return den > 0.0 ? num / den : 0.0;
}

// Sums the power of half-overlapped windows into 24 bands centred from 50 Hz to about 10.2 kHz.
// The sums are not averaged, so they grow with the length of x; spectral_distance takes such an
// overall offset out.
std::vector<double> third_octave_db(const std::vector<float> &x, int rate) {
    constexpr size_t kSize = 8192;
    std::vector<double> psd(kSize / 2 + 1, 0.0);
    // Only whole windows count: frames after the last one are ignored, and an x shorter than 8192
    // frames leaves all bands at -300 dB.
    for (size_t at = 0; at + kSize <= x.size(); at += kSize / 2) {
        const std::vector<double> mag = magnitudes(x, at, kSize);
        for (size_t k = 0; k < psd.size(); ++k) psd[k] += mag[k] * mag[k];
    }
    const double bin_hz = static_cast<double>(rate) / kSize;
    std::vector<double> bands;
    for (int b = 0; b < 24; ++b) {
        const double centre = 50.0 * std::exp2(b / 3.0);
        const double lo = centre * std::exp2(-1.0 / 6.0), hi = centre * std::exp2(1.0 / 6.0);
        double sum = 0.0;
        // The lower edge is included and the upper is not, so a bin on a shared edge is not
        // counted twice. At 44.1 kHz the lowest band, 44.5 to 56.1 Hz, holds just bins 9 and 10.
        for (size_t k = static_cast<size_t>(std::ceil(lo / bin_hz));
             k < psd.size() && k * bin_hz < hi; ++k)
            sum += psd[k];
        bands.push_back(10.0 * std::log10(sum + 1e-30));
    }
    return bands;
}

// The RMS difference between two band spectra once their total powers are made equal, so it
// compares shape and not loudness. b needs at least as many bands as a.
double spectral_distance(const std::vector<double> &a, const std::vector<double> &b) {
    const auto total_db = [](const std::vector<double> &s) {
        double p = 0.0;
        for (double d : s) p += std::pow(10.0, d / 10.0);
        return 10.0 * std::log10(p);
    };
    // If b is a lowered by 6 dB throughout, shift is 6 and the differences all come to 0.
    const double shift = total_db(a) - total_db(b);
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = a[i] - b[i] - shift;
        sum += d * d;
    }
    return std::sqrt(sum / static_cast<double>(a.size()));
}

// The share of samples further from zero than one standard deviation, over the share that Gaussian
// noise would have, about 0.317. Dense reverb comes out near 1, a few separate echoes well below
// it.
double echo_density(const std::vector<float> &ir, size_t at, int rate) {
    const size_t half = static_cast<size_t>(0.010 * rate);
    const size_t lo = at > half ? at - half : 0, hi = std::min(ir.size(), at + half);
    if (hi <= lo) return 0.0;
    double sq = 0.0;
    for (size_t i = lo; i < hi; ++i) sq += double(ir[i]) * ir[i];
    const double sigma = std::sqrt(sq / static_cast<double>(hi - lo));
    size_t outside = 0;
    // The strict comparison makes a silent window, where sigma is 0, count nothing and return 0.
    for (size_t i = lo; i < hi; ++i) outside += std::abs(ir[i]) > sigma;
    return static_cast<double>(outside) / static_cast<double>(hi - lo) /
           std::erfc(1.0 / std::sqrt(2.0));
}

// Finds the strongest bin between the two limits, then refines it between bins. len may not exceed
// kSize, and lo_hz must lie at least one bin up (about 0.7 Hz at 44.1 kHz) so that the bin below
// it exists.
double peak_hz(const std::vector<float> &x, size_t start, size_t len, int rate, double lo_hz,
               double hi_hz) {
    constexpr size_t kSize = 65536;
    const std::vector<double> mag = magnitudes(x, start, len, kSize);
    const double bin_hz = static_cast<double>(rate) / kSize;
    size_t best = static_cast<size_t>(lo_hz / bin_hz);
    for (size_t k = best; k * bin_hz <= hi_hz && k + 1 < mag.size(); ++k)
        if (mag[k] > mag[best]) best = k;
    // Near its top a Hann peak is close to a parabola on a log scale, so the fit is made on
    // logarithms. Values of -1, 0, -2 give an offset of -1/6 bin, towards the stronger neighbour.
    const double a = std::log(mag[best - 1] + 1e-30), b = std::log(mag[best] + 1e-30),
                 c = std::log(mag[best + 1] + 1e-30);
    const double denom = a - 2.0 * b + c;
    const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return (static_cast<double>(best) + offset) * bin_hz;
}

// Divides by len even where the stretch runs past the end of x, so the missing frames count as
// silence; full silence gives -300 dB.
double rms_db(const std::vector<float> &x, size_t start, size_t len) {
    double sum = 0.0;
    for (size_t i = start; i < start + len && i < x.size(); ++i) sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / static_cast<double>(len) + 1e-30);
}

std::vector<float> read_wav(const std::string &path) {
    return fmodex_test::read_stereo_file(path).stereo;
}

// ---------------------------------------------------------------- what is heard

std::vector<std::vector<Partial>> partials(const std::vector<float> &x, int rate) {
    constexpr size_t kN = kHeardWindow, kHalf = kN / 2;
    constexpr size_t kAround = 6;  // bins either side that a partial must stand out of
    // Only whole hops get a frame. An x shorter than one hop gives none, so the modulo by x.size()
    // below is never reached with an empty x.
    const size_t frames = x.size() / kHeardHop;
    const double bin_hz = static_cast<double>(rate) / kN;
    std::vector<std::vector<Partial>> out(frames);
    std::vector<double> window(kN);
    for (size_t i = 0; i < kN; ++i) window[i] = hann(i, kN);
    Spectrum buf(kN);
    std::vector<double> power(kHalf + 1), sum(kHalf + 2);
    for (size_t f = 0; f < frames; ++f) {
        // Centred on the hop's frame, round the circle.
        const size_t start = (f * kHeardHop + x.size() - kHalf) % x.size();
        // x is read as a loop: frame 0's window begins kHalf samples before the end and runs on
        // into the start, so partials at the seam are measured like the others.
        for (size_t i = 0; i < kN; ++i) buf[i] = window[i] * x[(start + i) % x.size()];
        fft(buf);
        double top = 0.0;
        for (size_t k = 0; k <= kHalf; ++k) {
            power[k] = std::norm(buf[k]);
            // A running total, so the power of bins a to b - 1 is sum[b] - sum[a]; the skirt test
            // below uses it.
            sum[k + 1] = sum[k] + power[k];
            top = std::max(top, power[k]);
        }
        // Peaks more than 60 dB under the frame's strongest are dropped. The second term is an
        // absolute limit, about 128 dB under a full-scale sine, that keeps rounding noise in a
        // silent frame from passing as partials.
        const double floor = std::max(top * 1e-6, 1e-14 * kN * kN);
        // The kAround margin at both ends keeps the skirt's reach, from k - 5 to k + 6, inside the
        // arrays.
        const size_t lo = static_cast<size_t>(40.0 / bin_hz),
                     hi = std::min(kHalf - kAround - 1, static_cast<size_t>(6000.0 / bin_hz));
        for (size_t k = std::max<size_t>(lo, kAround); k <= hi; ++k) {
            const double p = power[k];
            // Strict towards the lower bins and not towards the upper ones, so two equal
            // neighbouring bins yield one peak, not two or none.
            if (p < floor || p <= power[k - 1] || p < power[k + 1] || p <= power[k - 2] ||
                p < power[k + 2])
                continue;
            // A sine's window falls 31 dB and more three bins out; noise does
            // not. One side is enough: a chord's low partials stand a few bins apart.
            const double skirt = std::min(sum[k + 6] - sum[k + 3], sum[k - 2] - sum[k - 5]) / 3.0;
            // The skirt is the mean power three to five bins away, on the quieter side; the peak
            // must stand 10 dB above it.
            if (p < 10.0 * skirt) continue;
            const double a = std::log(power[k - 1] + 1e-300), b = std::log(p),
                         c = std::log(power[k + 1] + 1e-300);
            const double denom = a - 2.0 * b + c;
            const double offset = denom < 0.0 ? 0.5 * (a - c) / denom : 0.0;
            // A full-scale sine peaks at N/4 in a Hann window.
            const double amp = std::sqrt(p) * 4.0 / kN;
            out[f].push_back({(static_cast<double>(k) + offset) * bin_hz, 20.0 * std::log10(amp)});
        }
    }
    return out;
}

namespace {
// Example: 450 Hz lies at MIDI 69.39, so the nearest note is 69, the class is 9 (A, counting from
// C = 0) and the result about 39 cents.
double cents_off_note(double hz, int *pitch_class) {
    const double midi = 69.0 + 12.0 * std::log2(hz / 440.0);
    const long n = std::lround(midi);
    *pitch_class = static_cast<int>(((n % 12) + 12) % 12);
    return std::abs(midi - static_cast<double>(n)) * 100.0;
}
}  // namespace

// scale is a bit mask of pitch classes, bit 0 for C: C D E G A is 1 + 4 + 16 + 128 + 512 = 661.
// The share is weighted by power, so loud partials decide it; with no partials in range it is 1.
double key_share(const std::vector<std::vector<Partial>> &frames, unsigned scale) {
    double in = 0.0, all = 0.0;
    for (const auto &frame : frames)
        for (const Partial &p : frame) {
            if (p.hz < 50.0 || p.hz > 5000.0) continue;
            const double e = std::pow(10.0, p.db / 10.0);
            all += e;
            int pc = 0;
            // A partial more than 35 cents from a note counts against the key even if that note is
            // in the scale: 450 Hz, 39 cents above A, adds to all but not to in.
            if (cents_off_note(p.hz, &pc) <= 35.0 && (scale >> pc & 1u)) in += e;
        }
    return all > 0.0 ? in / all : 1.0;
}

// Picks notes greedily: the candidate whose harmonics sum highest is taken, its partials are
// marked used, and the search repeats on what is left, up to kMostNotes times.
NoteFrames notes_heard(const std::vector<std::vector<Partial>> &frames, int) {
    constexpr int kLowest = 28, kHighest = 100, kHarmonics = 10, kMostNotes = 6;
    const double tolerance = std::exp2(35.0 / 1200.0);
    NoteFrames out(frames.size());
    for (size_t f = 0; f < frames.size(); ++f) {
        std::vector<Partial> ps = frames[f];
        // nearest() finds its range by binary search, which needs the partials in order of
        // frequency.
        std::sort(ps.begin(), ps.end(),
                  [](const Partial &a, const Partial &b) { return a.hz < b.hz; });
        std::vector<double> amp(ps.size());
        for (size_t i = 0; i < ps.size(); ++i) amp[i] = std::pow(10.0, ps[i].db / 20.0);
        std::vector<bool> used(ps.size(), false);
        // The strongest unused partial within tolerance of hz, or -1.
        const auto nearest = [&](double hz) {
            long best = -1;
            auto it = std::lower_bound(ps.begin(), ps.end(), hz / tolerance,
                                       [](const Partial &p, double v) { return p.hz < v; });
            for (; it != ps.end() && it->hz <= hz * tolerance; ++it) {
                const size_t i = static_cast<size_t>(it - ps.begin());
                if (!used[i] && (best < 0 || amp[i] > amp[static_cast<size_t>(best)]))
                    best = static_cast<long>(i);
            }
            return best;
        };
        double first = 0.0;
        for (int round = 0; round < kMostNotes; ++round) {
            double best_salience = 0.0;
            int best_midi = -1;
            for (int m = kLowest; m <= kHighest; ++m) {
                const double f0 = 440.0 * std::exp2((m - 69) / 12.0);
                // Without this, a note an octave or a twelfth too low could win on the harmonics
                // of the notes really sounding.
                if (nearest(f0) < 0) continue;  // no fundamental, no note
                double s = 0.0, w = 1.0;
                // Higher harmonics weigh less, by 0.85 a step. With partials of 1 at A3 and 0.5 at
                // A4, A3 scores 1 + 0.85 * 0.5 = 1.425 and A4 only 0.5, so the lower note wins.
                for (int h = 1; h <= kHarmonics && h * f0 <= 6000.0; ++h, w *= 0.85) {
                    const long i = nearest(h * f0);
                    if (i >= 0) s += w * amp[static_cast<size_t>(i)];
                }
                if (s > best_salience) {
                    best_salience = s;
                    best_midi = m;
                }
            }
            // Stops once the best remaining note is under a tenth of the first one's salience; in
            // round 0 first is still 0, so only finding no note stops it.
            if (best_midi < 0 || best_salience < 0.1 * first) break;
            if (round == 0) first = best_salience;
            const double f0 = 440.0 * std::exp2((best_midi - 69) / 12.0);
            double power = 0.0;
            // Using up the harmonics keeps them from being heard as notes later. It also means
            // that a note whose only fundamental partial served as a lower note's harmonic is not
            // reported.
            for (int h = 1; h <= kHarmonics && h * f0 <= 6000.0; ++h) {
                const long i = nearest(h * f0);
                if (i < 0) continue;
                power += amp[static_cast<size_t>(i)] * amp[static_cast<size_t>(i)];
                used[static_cast<size_t>(i)] = true;
            }
            const double db = 10.0 * std::log10(power);
            // A note too quiet to report still keeps its partials used, so they cannot return
            // under another pitch.
            if (db >= -60.0) out[f].push_back({best_midi, db});
        }
    }
    return out;
}

namespace {

// Semitones and tritones clash, in any octave: 60 and 73 are 13 apart, which reduces to 1. A major
// seventh, 11, does not.
bool clash(int a, int b) {
    const int d = std::abs(a - b) % 12;
    return d == 1 || d == 6;
}

double loudest(const std::vector<HeardNote> &notes) {
    // Far below any real level, so an empty frame never sets the maximum when two parts are
    // compared.
    double top = -1e9;
    for (const HeardNote &n : notes) top = std::max(top, n.db);
    return top;
}

// Seconds of the runs of clashing frames (round the circle) lasting min_s or more.
double held_runs(const std::vector<bool> &clashing, int rate, double min_s) {
    const size_t n = clashing.size();
    if (n == 0) return 0.0;
    // With no clear frame to start from, the search for one below would run off the end.
    if (std::all_of(clashing.begin(), clashing.end(), [](bool c) { return c; }))
        return static_cast<double>(n * kHeardHop) / rate;
    // Start counting just after a frame that does not clash.
    size_t start = 0;
    while (clashing[start]) ++start;
    double total = 0.0;
    size_t run = 0;
    // Ends at k = n, back on the clear starting frame, so the last run is closed too. With frames
    // 5, 0 and 1 of six clashing, start is 2 and the three count as one run across the seam.
    for (size_t k = 1; k <= n; ++k) {
        if (clashing[(start + k) % n]) {
            ++run;
            continue;
        }
        const double s = static_cast<double>(run * kHeardHop) / rate;
        if (s >= min_s) total += s;
        run = 0;
    }
    return total;
}

}  // namespace

// Looks for clashes inside one part. A pair counts only if the two notes are within within_db of
// each other and both within 25 dB of the frame's loudest, so a faint note under a loud one is
// passed over.
double clash_seconds(const NoteFrames &a, int rate, double min_s, double within_db) {
    std::vector<bool> clashing(a.size(), false);
    for (size_t f = 0; f < a.size(); ++f) {
        const double top = loudest(a[f]);
        for (size_t i = 0; i < a[f].size(); ++i)
            for (size_t j = i + 1; j < a[f].size(); ++j) {
                const HeardNote &x = a[f][i], &y = a[f][j];
                if (clash(x.midi, y.midi) && std::abs(x.db - y.db) <= within_db &&
                    std::min(x.db, y.db) >= top - 25.0)
                    clashing[f] = true;
            }
    }
    return held_runs(clashing, rate, min_s);
}

// Compares only notes of a with notes of b, frame by frame up to the shorter part; clashes within
// either part alone are left to the other overload.
double clash_seconds(const NoteFrames &a, const NoteFrames &b, int rate, double min_s,
                     double within_db) {
    const size_t n = std::min(a.size(), b.size());
    std::vector<bool> clashing(n, false);
    for (size_t f = 0; f < n; ++f) {
        // Loudness is judged against both parts together, so a clash between two notes buried
        // under a louder one does not count.
        const double top = std::max(loudest(a[f]), loudest(b[f]));
        for (const HeardNote &x : a[f])
            for (const HeardNote &y : b[f])
                if (clash(x.midi, y.midi) && std::abs(x.db - y.db) <= within_db &&
                    std::min(x.db, y.db) >= top - 25.0)
                    clashing[f] = true;
    }
    return held_runs(clashing, rate, min_s);
}

std::vector<double> octave_db(const std::vector<float> &x, int rate) {
    const std::vector<double> thirds = third_octave_db(x, rate);
    std::vector<double> out;
    for (size_t o = 0; o < 8; ++o) {
        double p = 0.0;
        // Bands add as powers, not as decibels. The first octave joins the thirds at 50, 63 and 79
        // Hz, about 44.5 to 89 Hz.
        for (size_t t = 3 * o; t < 3 * o + 3; ++t) p += std::pow(10.0, thirds[t] / 10.0);
        out.push_back(10.0 * std::log10(p));
    }
    return out;
}

// Finds an onset between from and to: the frame at which the smoothed power has grown most over
// the preceding kRise frames. An empty range returns from.
size_t steepest_rise(const std::vector<float> &x, size_t from, size_t to) {
    constexpr size_t kSmooth = 44, kRise = 88;  // 1 ms and 2 ms at 44.1 kHz
    const double a = 1.0 - std::exp(-1.0 / kSmooth);
    const size_t n = x.size();
    // The envelope starts from zero, which would itself look like a rise. Four time constants let
    // it settle to within 2 percent, and kRise more give the first frame tested a settled value to
    // compare with.
    const size_t lead = 4 * kSmooth + kRise;
    std::vector<double> env;
    double e = 0.0;
    for (size_t i = 0; i < lead + (to - from); ++i) {
        // Reads round the loop, so an onset at frame 0 has the loop's end before it. Adding n
        // before taking off lead keeps the unsigned index from wrapping below zero.
        const double v = x[(from + n - lead + i) % n];
        e += a * (v * v - e);
        env.push_back(e);
    }
    size_t best = from;
    double steepest = -1.0;
    for (size_t i = lead; i < env.size(); ++i) {
        const double rise = env[i] - env[i - kRise];
        // The strict comparison keeps the earliest of equal rises.
        if (rise > steepest) {
            steepest = rise;
            best = from + (i - lead);
        }
    }
    return best;
}

}  // namespace analysis
