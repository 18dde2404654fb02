// Measures for judging the loops as a listener would (loudness is the
// generator's own, loops::lufs): harmonic levels and harmonics-to-noise of a held tone, the
// spectral centroid of a stretch, one-third-octave spectra and the distance
// between two of them, and the echo density of an impulse response. Mono
// signals are spans of floats at `rate` frames per second.
#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace analysis {

// In-place radix-2 FFT; x.size() must be a power of two.
void fft(std::vector<std::complex<double>> &x);

// Levels in dB of harmonics 1..count of `f0` relative to the first, from a
// Hann-windowed spectrum of x[start, start + len): each harmonic is the
// strongest bin within a quarter of f0 of where it should be.
std::vector<double> harmonic_levels(const std::vector<float> &x, size_t start, size_t len,
                                    double f0, int rate, int count);

// Harmonics-to-noise ratio in dB (Boersma's method): the normalised
// autocorrelation r at the lag of one period, found near 1/f0, of the
// Hann-windowed stretch, 10 log10(r / (1 - r)).
double harmonics_to_noise(const std::vector<float> &x, size_t start, size_t len, double f0,
                          int rate);

// Spectral centroid in Hz of x[start, start + len), Hann-windowed, above `floor_hz`.
double spectral_centroid(const std::vector<float> &x, size_t start, size_t len, int rate,
                         double floor_hz = 40.0);

// Power spectrum of the whole signal in one-third-octave bands from 50 Hz to
// 12.5 kHz (24 bands), in dB, averaged over 8192-frame frames.
std::vector<double> third_octave_db(const std::vector<float> &x, int rate);

// Distance between two band spectra: the RMS of their dB differences once
// each is levelled to the same total power.
double spectral_distance(const std::vector<double> &a, const std::vector<double> &b);

// Normalised echo density (Abel and Huang) of an impulse response at frame
// `at`: the share of samples in a 20 ms window centred there lying more than
// one standard deviation from zero, over the share a Gaussian noise would
// have (0.3173). 1 is as dense as noise.
double echo_density(const std::vector<float> &ir, size_t at, int rate);

// The strongest frequency (Hz) between lo_hz and hi_hz in x[start, start +
// len), zero-padded to 65536 and refined by parabolic interpolation.
double peak_hz(const std::vector<float> &x, size_t start, size_t len, int rate, double lo_hz,
               double hi_hz);

// RMS level in dBFS of x[start, start + len).
double rms_db(const std::vector<float> &x, size_t start, size_t len);

// A stereo sound file's frames, interleaved, full scale +-1; empty when the
// file cannot be read or is not stereo.
std::vector<float> read_wav(const std::string &path);

}  // namespace analysis

namespace analysis {

// ---------------------------------------------------------------- what is heard
// The measures below read a loop as the circle it is played as: frames of
// kHeardWindow samples every kHeardHop, round the loop.
constexpr size_t kHeardWindow = 8192, kHeardHop = 1024;

// A tonal partial of one frame: a spectral peak standing out of the spectrum
// around it, at its interpolated frequency, with its power (dB re a
// full-scale sine).
struct Partial {
    double hz, db;
};
std::vector<std::vector<Partial>> partials(const std::vector<float> &x, int rate);

// Share of the tonal energy (every partial from 50 Hz to 5 kHz) that lies
// within 35 cents of a note whose pitch class is in `scale` (bit n set for
// pitch class n, 0 = C).
constexpr unsigned kANaturalMinor =
    1u << 9 | 1u << 11 | 1u << 0 | 1u << 2 | 1u << 4 | 1u << 5 | 1u << 7;
double key_share(const std::vector<std::vector<Partial>> &frames, unsigned scale = kANaturalMinor);

// The notes heard in each frame, by harmonic summation over its partials:
// the MIDI note whose harmonics (the fundamental among them) gather the most
// amplitude, then the next from the partials left, as long as one gathers a
// tenth of the first; each note with the power of the partials it took.
struct HeardNote {
    int midi;
    double db;
};
using NoteFrames = std::vector<std::vector<HeardNote>>;
NoteFrames notes_heard(const std::vector<std::vector<Partial>> &frames, int rate);

// Seconds per loop during which two notes clash (a minor second or ninth, or
// a tritone, at any octave) at comparable level (within `within_db` of each
// other, each no more than 25 dB under the frame's loudest), counting only
// clashes held `min_s` or longer, round the circle. With one track, notes of
// that track clash among themselves; with two, a note of one with a note of
// the other.
double clash_seconds(const NoteFrames &a, int rate, double min_s = 0.1, double within_db = 10.0);
double clash_seconds(const NoteFrames &a, const NoteFrames &b, int rate, double min_s = 0.1,
                     double within_db = 10.0);

// Power of the whole signal in octave bands centred on 63 Hz ... 8 kHz (8
// bands), in dB.
std::vector<double> octave_db(const std::vector<float> &x, int rate);

// The frame of the steepest rise of energy (the envelope of x squared,
// smoothed over 1 ms, its rise over 2 ms) within [from, to).
size_t steepest_rise(const std::vector<float> &x, size_t from, size_t to);

}  // namespace analysis
