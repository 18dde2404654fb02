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
