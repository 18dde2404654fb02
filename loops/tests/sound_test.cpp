// How the loops sound, measured on the files the build wrote: each family's
// timbre against the figures sampled instruments reach, the kick's pitch,
// every loop's loudness beside the beat's, and the reverb's evenness and
// density. Every test prints the figures it judges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "analysis.h"
#include "instruments.h"
#include "loopset.h"
#include "loudness.h"

namespace {

constexpr int kRate = 44100;

struct Loop {
    std::vector<float> l, r, mono;
};

class Sound : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const loops::LoopEntry &e : loops::loop_set()) {
            const std::vector<float> inter =
                analysis::read_wav(std::string(LOOPS_DIR) + "/" + e.name);
            Loop x;
            for (size_t i = 0; i + 1 < inter.size(); i += 2) {
                x.l.push_back(inter[i]);
                x.r.push_back(inter[i + 1]);
                x.mono.push_back(0.5f * (inter[i] + inter[i + 1]));
            }
            loops_[e.name.substr(0, e.name.size() - 4)] = std::move(x);
        }
    }
    static const Loop &loop(const std::string &name) {
        static const Loop none;
        const auto it = loops_.find(name);
        if (it == loops_.end() || it->second.mono.size() != loops::kLoopFrames) {
            ADD_FAILURE() << name << ".wav is missing or not four bars";
            return none;
        }
        return it->second;
    }
    static inline std::map<std::string, Loop> loops_;
};

// A note as it sounds in its loop: where it starts, and how long until the
// line's next onset (round the loop for the last) or its own end, if sooner
// (a part's turn stops its last note).
struct Sounding {
    size_t at, free;  // frames
    double hz;
};

std::vector<Sounding> soundings(const std::vector<loops::Note> &notes) {
    std::vector<double> onsets(notes.size());
    for (size_t i = 0; i < notes.size(); ++i) onsets[i] = notes[i].start;
    std::sort(onsets.begin(), onsets.end());
    std::vector<Sounding> out;
    for (const loops::Note &n : notes) {
        const auto next = std::upper_bound(onsets.begin(), onsets.end(), n.start + 1e-9);
        const double until = next == onsets.end() ? onsets.front() + loops::kLoopBeats : *next;
        out.push_back({loops::frame_at(n.start),
                       loops::frame_at(std::min(until - n.start, n.length)),
                       loops::midi_to_hz(n.midi)});
    }
    return out;
}

constexpr size_t ms(double m) {
    return static_cast<size_t>(m * kRate / 1000.0);
}

const loops::LoopEntry &entry(const std::string &name) {
    for (const loops::LoopEntry &e : loops::loop_set())
        if (e.name == name + ".wav") return e;
    throw std::invalid_argument(name);
}

// How many of the first `count` harmonics of `f0` stand within 40 dB of the
// strongest, in a stretch of 8192 frames from `start`.
int harmonics_within_40db(const std::vector<float> &x, size_t start, double f0, int count) {
    const std::vector<double> h = analysis::harmonic_levels(x, start, 8192, f0, kRate, count);
    const double top = *std::max_element(h.begin(), h.end());
    return static_cast<int>(
        std::count_if(h.begin(), h.end(), [&](double d) { return d >= top - 40.0; }));
}

std::vector<float> mono_of(const loops::Stereo &s) {
    std::vector<float> m(s.frames());
    for (size_t i = 0; i < m.size(); ++i) m[i] = 0.5f * (s.l[i] + s.r[i]);
    return m;
}

// A held organ note as a tonewheel organ sounds it: the drawn pitches and,
// faintly, the wheels that leak into the pickups, eight or more harmonics of
// the 16' within 40 dB of the strongest (the sound font's drawbar,
// percussive and rock organs have 8 to 17), half a second in, past the
// click and the percussion's strike.
TEST(Tone, OrgansSoundManyWheels) {
    for (int which = 0; which < loops::kLinesPerInstrument; ++which)
        for (int midi : {57, 69}) {
            const std::vector<float> x = mono_of(loops::organ_tone(which, midi));
            const int n = harmonics_within_40db(x, ms(500), loops::midi_to_hz(midi) / 2.0, 16);
            std::printf("organ%d, MIDI %d: %d harmonics of the 16' within 40 dB\n", which + 1, midi,
                        n);
            EXPECT_GE(n, 8) << "organ" << which + 1 << ", MIDI " << midi;
        }
}

// Plucks and mallets keep their overtones as they ring: once the strike has
// gone (150 ms in), three or more harmonics within 40 dB of the strongest,
// as the sound font's harp, marimba and kalimba keep 3 to 6.
TEST(Tone, PlucksAndMalletsKeepTheirOvertones) {
    struct Case {
        int which;  // delay line, 0-based
        const char *what;
    };
    for (const Case c : {Case{1, "pluck"}, Case{2, "marimba"}, Case{3, "kalimba"}, Case{5, "tine"},
                         Case{6, "high pluck"}})
        for (int midi : {64, 69, 76}) {
            const std::vector<float> x = mono_of(loops::delay_tone(c.which, midi));
            const int n = harmonics_within_40db(x, ms(150), loops::midi_to_hz(midi), 8);
            std::printf("delay%d (%s), MIDI %d: %d harmonics within 40 dB\n", c.which + 1, c.what,
                        midi, n);
            EXPECT_GE(n, 3) << "delay" << c.which + 1 << ", MIDI " << midi;
        }
}

// Held flute notes (half a second and more): the second and third harmonics
// close enough under the first to sound like a flute, not a sine; the tone
// clear of noise. A line plays every other half bar, and the riff (flute5)
// holds nothing that long in its halves: six of the seven show it.
TEST_F(Sound, FlutesHaveAFlutesHarmonicsAndLittleNoise) {
    int with_held = 0;
    for (int line = 1; line <= 7; ++line) {
        const std::string name = "flute" + std::to_string(line);
        const Loop &x = loop(name);
        if (x.mono.empty()) continue;
        double worst_h2 = 0, worst_h3 = 0, worst_hnr = 1e9;
        int held = 0;
        for (const Sounding &s : soundings(entry(name).notes(line - 1))) {
            if (s.free < ms(500)) continue;
            ++held;
            const size_t at = s.at + ms(150), len = std::min<size_t>(8192, s.free - ms(200));
            const auto h = analysis::harmonic_levels(x.mono, at, len, s.hz, kRate, 3);
            const double hnr = analysis::harmonics_to_noise(x.mono, at, 4096, s.hz, kRate);
            worst_h2 = std::min(worst_h2, h[1]);
            worst_h3 = std::min(worst_h3, h[2]);
            worst_hnr = std::min(worst_hnr, hnr);
        }
        std::printf("%s: %d held notes, lowest H2 %.1f dB, H3 %.1f dB under H1, HNR %.1f dB\n",
                    name.c_str(), held, worst_h2, worst_h3, worst_hnr);
        with_held += held > 0;
        EXPECT_GE(worst_h2, -12.0) << name;
        EXPECT_GE(worst_h3, -18.0) << name;
        EXPECT_GE(worst_hnr, 18.0) << name;
    }
    EXPECT_GE(with_held, 6);
}

// A plucked string: clear of noise, bright at the pluck and mellowing as it
// rings; and seven phrases that differ in timbre or register, not in rhythm
// alone.
TEST_F(Sound, ShamisensRingClearMellowAndDifferFromOneAnother) {
    std::vector<std::vector<double>> bands;
    int ringing = 0;  // notes left to ring 400 ms, over the seven (the ostinato has none)
    for (int line = 1; line <= 7; ++line) {
        const std::string name = "shamisen" + std::to_string(line);
        const Loop &x = loop(name);
        if (x.mono.empty()) return;
        double worst_hnr = 1e9, worst_fall = 1e9;
        int clear = 0;
        for (const Sounding &s : soundings(entry(name).notes(line - 1))) {
            if (s.free >= ms(150)) {
                ++clear;
                worst_hnr = std::min(worst_hnr, analysis::harmonics_to_noise(x.mono, s.at + ms(40),
                                                                             4096, s.hz, kRate));
            }
            if (s.free >= ms(400)) {
                ++ringing;
                // The sample is struck ahead of its note, so that its pluck
                // is heard on it: the string's bright start comes just before.
                std::vector<float> attack(ms(50));
                for (size_t i = 0; i < attack.size(); ++i)
                    attack[i] = x.mono[(s.at + x.mono.size() - ms(15) + i) % x.mono.size()];
                const double early = analysis::spectral_centroid(attack, 0, ms(50), kRate);
                const double late =
                    analysis::spectral_centroid(x.mono, s.at + ms(200), ms(200), kRate);
                worst_fall = std::min(worst_fall, 1.0 - late / early);
            }
        }
        if (worst_fall <= 1.0)
            std::printf("%s: HNR at least %.1f dB over %d notes; centroid falls at least %.0f %%\n",
                        name.c_str(), worst_hnr, clear, 100.0 * worst_fall);
        else
            std::printf("%s: HNR at least %.1f dB over %d notes; no note rings 400 ms\n",
                        name.c_str(), worst_hnr, clear);
        EXPECT_GT(clear, 0) << name;
        EXPECT_GE(worst_hnr, 18.0) << name;
        EXPECT_GE(worst_fall, 0.25) << name;
        bands.push_back(analysis::third_octave_db(x.mono, kRate));
    }
    double closest = 1e9;
    for (size_t a = 0; a < bands.size(); ++a)
        for (size_t b = a + 1; b < bands.size(); ++b) {
            const double d = analysis::spectral_distance(bands[a], bands[b]);
            closest = std::min(closest, d);
            EXPECT_GE(d, 4.0) << "shamisen" << a + 1 << " and shamisen" << b + 1;
        }
    EXPECT_GE(ringing, 20);
    std::printf("shamisens: closest two are %.1f dB apart in one-third octaves\n", closest);
}

// Every bass line but the sub has a real second harmonic.
TEST_F(Sound, BassLinesHaveASecondHarmonicButTheSub) {
    for (int line = 1; line <= 7; ++line) {
        const std::string name = "basse" + std::to_string(line);
        const Loop &x = loop(name);
        if (x.mono.empty()) continue;
        std::vector<double> h2;
        for (const Sounding &s : soundings(entry(name).notes(line - 1))) {
            if (s.free < ms(100)) continue;
            const size_t len = std::min<size_t>(4096, s.free - ms(20));
            h2.push_back(analysis::harmonic_levels(x.mono, s.at + ms(20), len, s.hz, kRate, 2)[1]);
        }
        ASSERT_FALSE(h2.empty()) << name;
        std::nth_element(h2.begin(), h2.begin() + h2.size() / 2, h2.end());
        const double median = h2[h2.size() / 2];
        std::printf("%s: median H2 %.1f dB against H1\n", name.c_str(), median);
        if (line != 6) {  // 6 is the sub
            EXPECT_GE(median, -20.0) << name;
        }
    }
}

// The sub bass is heard on a small speaker too: at least a tenth of its
// energy above 150 Hz, where its harmonics are.
TEST_F(Sound, TheSubBassSpeaksAbove150Hz) {
    const Loop &x = loop("basse6");
    if (x.mono.empty()) return;
    std::vector<std::complex<double>> buf(1 << 19);
    for (size_t i = 0; i < x.mono.size(); ++i) buf[i] = x.mono[i];
    analysis::fft(buf);
    const double bin_hz = static_cast<double>(kRate) / static_cast<double>(buf.size());
    double above = 0.0, all = 0.0;
    for (size_t k = 1; k < buf.size() / 2; ++k) {
        const double e = std::norm(buf[k]);
        all += e;
        if (static_cast<double>(k) * bin_hz >= 150.0) above += e;
    }
    std::printf("basse6: %.1f %% of its energy above 150 Hz\n", 100.0 * above / all);
    EXPECT_GE(above / all, 0.10);
}

// The kick's settled pitch sits on a note of A minor (A B C D E F G).
TEST_F(Sound, TheKickIsTunedToTheKey) {
    const Loop &beat = loop("beat");
    if (beat.mono.empty()) return;
    // The opening kick of the first bar rings alone for a dotted eighth.
    const double hz = analysis::peak_hz(beat.mono, ms(100), ms(200), kRate, 30.0, 150.0);
    const double midi = 69.0 + 12.0 * std::log2(hz / 440.0);
    double nearest = 1e9;
    for (int n = 0; n < 128; ++n) {
        const int pc = n % 12;
        if (pc == 9 || pc == 11 || pc == 0 || pc == 2 || pc == 4 || pc == 5 || pc == 7)
            nearest = std::min(nearest, std::abs(midi - n) * 100.0);
    }
    std::printf("kick: %.1f Hz, %.0f cents from a note of A minor\n", hz, nearest);
    EXPECT_LE(nearest, 30.0);
}

// No loop stands out of the set or sinks under it: each within 4.2 LU of the beat.
TEST_F(Sound, EveryLoopIsAsLoudAsTheBeatWithinFourLU) {
    const double beat = loops::lufs(loop("beat").l, loop("beat").r, kRate);
    std::printf("beat: %.1f LUFS\n", beat);
    for (const loops::LoopEntry &e : loops::loop_set()) {
        const std::string name = e.name.substr(0, e.name.size() - 4);
        const Loop &x = loop(name);
        if (x.l.empty()) continue;
        const double l = loops::lufs(x.l, x.r, kRate);
        std::printf("%s: %.1f LUFS (%+.1f LU)\n", name.c_str(), l, l - beat);
        EXPECT_LE(std::abs(l - beat), 4.2) << name;
    }
}

// ---------------------------------------------------------------- the reverb

// What the reverb adds to `dry` in the given room, on its own.
loops::Stereo wet(const loops::Stereo &dry, loops::Room room) {
    loops::Stereo s = dry;
    loops::add_reverb(s, room);
    for (size_t i = 0; i < s.frames(); ++i) {
        s.l[i] -= dry.l[i];
        s.r[i] -= dry.r[i];
    }
    return s;
}

struct NamedRoom {
    const char *name;
    loops::Room room;
};
const NamedRoom kRooms[] = {
    {"flute", loops::kFluteRoom}, {"shamisen", loops::kShamisenRoom}, {"kit", loops::kKitRoom}};

// A held sine on each note of A minor pentatonic from A3 to A5 comes out of
// the reverb within 3 dB of the others' mean: no note rings and none is lost.
TEST(Reverb, HeldNotesComeOutEvenAcrossTheScale) {
    const int scale[] = {57, 60, 62, 64, 67, 69, 72, 74, 76, 79, 81};
    for (const NamedRoom &r : kRooms) {
        std::vector<double> levels;
        for (int midi : scale) {
            loops::Stereo dry(4 * kRate);
            const double hz = loops::midi_to_hz(midi);
            for (size_t i = 0; i < dry.frames(); ++i)
                dry.l[i] = dry.r[i] =
                    0.1f * static_cast<float>(std::sin(2.0 * M_PI * hz * i / kRate));
            const loops::Stereo w = wet(dry, r.room);
            const double p = std::pow(10.0, analysis::rms_db(w.l, kRate, 3 * kRate) / 10.0) +
                             std::pow(10.0, analysis::rms_db(w.r, kRate, 3 * kRate) / 10.0);
            levels.push_back(10.0 * std::log10(p));
        }
        double mean = 0.0;
        for (double l : levels) mean += l / static_cast<double>(levels.size());
        const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
        std::printf("%s room: held notes %+.1f to %+.1f dB about their mean\n", r.name, *lo - mean,
                    *hi - mean);
        for (size_t k = 0; k < levels.size(); ++k)
            EXPECT_LE(std::abs(levels[k] - mean), 3.0) << r.name << " room, MIDI note " << scale[k];
    }
}

// An impulse's echoes are as dense as noise by 100 ms: no flutter, no ring.
TEST(Reverb, EchoesAreDenseByATenthOfASecond) {
    for (const NamedRoom &r : kRooms) {
        loops::Stereo dry(kRate);
        dry.l[0] = dry.r[0] = 1.0f;
        const loops::Stereo w = wet(dry, r.room);
        const double at50 = analysis::echo_density(w.l, ms(50), kRate);
        const double at100 = analysis::echo_density(w.l, ms(100), kRate);
        std::printf("%s room: echo density %.2f at 50 ms, %.2f at 100 ms\n", r.name, at50, at100);
        EXPECT_GE(at100, 0.8) << r.name;
    }
}

}  // namespace
