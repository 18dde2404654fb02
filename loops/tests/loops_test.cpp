// Tests of the loop generator: measures the loops the build wrote, file by
// file and across the set, checks a fresh run writes the same bytes, and
// checks the step notation the loops are written in.
#include <gtest/gtest.h>

#include <sndfile.h>
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "instruments.h"
#include "loopset.h"
#include "score.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 441000;
constexpr double kFramesPerBeat = 44100.0 * 60.0 / 96.0;

const std::vector<std::string> kNames = [] {
    std::vector<std::string> names{"beat"};
    for (const char *stem : {"basse", "delay", "flute", "organ", "shamisen"})
        for (int i = 1; i <= 7; ++i) names.push_back(stem + std::to_string(i));
    return names;
}();

struct Loop {
    SF_INFO info{};
    std::vector<float> l, r;  // as read, full scale +-1
};

double db(double x) {
    return 20.0 * std::log10(x);
}

// The loops the build wrote (LOOPS_DIR), read once per test process: CTest
// runs every test in a process of its own, so none of them synthesises the
// set again except the one that checks a fresh run against the build's.
class LoopSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const std::string &name : kNames) {
            Loop loop;
            SNDFILE *f =
                sf_open((fs::path(LOOPS_DIR) / (name + ".wav")).c_str(), SFM_READ, &loop.info);
            if (!f) continue;  // reported by the names test
            std::vector<float> inter(static_cast<size_t>(loop.info.frames * loop.info.channels));
            sf_readf_float(f, inter.data(), loop.info.frames);
            sf_close(f);
            if (loop.info.channels == 2) {
                for (size_t i = 0; i < inter.size(); i += 2) {
                    loop.l.push_back(inter[i]);
                    loop.r.push_back(inter[i + 1]);
                }
            }
            loops_[name] = std::move(loop);
        }
    }

    // A loop as read; a missing or unreadable one fails the calling test.
    static const Loop &loop(const std::string &name) {
        static const Loop none;
        const auto it = loops_.find(name);
        if (it == loops_.end()) {
            ADD_FAILURE() << name << ".wav could not be read from " << LOOPS_DIR;
            return none;
        }
        return it->second;
    }

    static inline std::map<std::string, Loop> loops_;
};

std::string file_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LoopSet, TheBuildWroteExactlyTheThirtySixNames) {
    std::set<std::string> written;
    for (const auto &e : fs::directory_iterator(LOOPS_DIR))
        written.insert(e.path().filename().string());
    std::set<std::string> expected;
    for (const std::string &n : kNames) expected.insert(n + ".wav");
    EXPECT_EQ(written, expected);
}

TEST_F(LoopSet, AFreshRunWritesTheSameBytesAsTheBuild) {
    const fs::path dir =
        fs::temp_directory_path() / ("musicbox-loops-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const std::string cmd = std::string(LOOPS_GENERATOR) + " " + dir.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const std::string &name : kNames) {
        const std::string fresh = file_bytes(dir / (name + ".wav"));
        EXPECT_FALSE(fresh.empty()) << name;
        EXPECT_TRUE(fresh == file_bytes(fs::path(LOOPS_DIR) / (name + ".wav")))
            << name << " differs between runs";
    }
    fs::remove_all(dir);
}

// The per-file checks: one table, the 36 loops.
TEST_F(LoopSet, EveryLoopIsFourBarsOfSixteenBitStereo) {
    for (const std::string &name : kNames) {
        SCOPED_TRACE(name);
        const Loop &x = loop(name);
        EXPECT_EQ(x.info.samplerate, 44100);
        EXPECT_EQ(x.info.channels, 2);
        EXPECT_EQ(x.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(x.info.frames, kFrames);
    }
}

// Loudness is judged beside the beat's (sound_test.cpp); here, the headroom.
TEST_F(LoopSet, EveryLoopPeaksUnderMinusSixDbfs) {
    for (const std::string &name : kNames) {
        SCOPED_TRACE(name);
        const Loop &x = loop(name);
        ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames));
        float peak = 0.0f;
        for (size_t i = 0; i < x.l.size(); ++i)
            peak = std::max({peak, std::abs(x.l[i]), std::abs(x.r[i])});
        EXPECT_LE(db(peak), -6.0);
    }
}

TEST_F(LoopSet, EveryLoopWrapsWithoutAStep) {
    for (const std::string &name : kNames) {
        SCOPED_TRACE(name);
        const Loop &x = loop(name);
        ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames));
        for (const std::vector<float> *ch : {&x.l, &x.r}) {
            const std::vector<float> &s = *ch;
            std::vector<float> steps(s.size() - 1);
            for (size_t i = 0; i + 1 < s.size(); ++i) steps[i] = std::abs(s[i + 1] - s[i]);
            std::nth_element(steps.begin(), steps.begin() + steps.size() * 99 / 100, steps.end());
            const float typical = steps[steps.size() * 99 / 100];
            // A note may be struck across the seam (a pluck comes in just
            // before the loop's end): its steps are the note's own.
            float around = 0.0f;
            for (size_t k = 1; k <= 22; ++k)  // half a millisecond either side
                around = std::max({around, std::abs(s[k] - s[k - 1]),
                                   std::abs(s[s.size() - k] - s[s.size() - k - 1])});
            EXPECT_LE(std::abs(s.front() - s.back()), std::max(typical, 1.25f * around))
                << (ch == &x.l ? "left" : "right");
        }
    }
}

// Any two loops may sound together; none may be a near copy of another.
TEST_F(LoopSet, NoTwoLoopsCorrelate) {
    std::map<std::string, double> energy;
    for (const std::string &n : kNames) {
        const Loop &x = loop(n);
        ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames)) << n;
        double e = 0.0;
        for (int i = 0; i < kFrames; ++i) e += double(x.l[i]) * x.l[i] + double(x.r[i]) * x.r[i];
        energy[n] = e;
    }
    for (size_t a = 0; a < kNames.size(); ++a)
        for (size_t b = a + 1; b < kNames.size(); ++b) {
            const Loop &x = loop(kNames[a]);
            const Loop &y = loop(kNames[b]);
            double c = 0.0;
            for (int i = 0; i < kFrames; ++i)
                c += double(x.l[i]) * y.l[i] + double(x.r[i]) * y.r[i];
            EXPECT_LE(std::abs(c) / std::sqrt(energy[kNames[a]] * energy[kNames[b]]), 0.5)
                << kNames[a] << " and " << kNames[b];
        }
}

// Kick onsets found in the audio: the low band's energy (a 100 Hz low-pass,
// squared, smoothed over 8 ms, longer than half a period of a kick's 40 to
// 60 Hz body, whose own swing would otherwise look like onsets) rising 6 dB
// within 10 ms past a tenth of its maximum. Returns onset times in frames.
// The energy of the beat under 100 Hz, where the kick is alone, smoothed
// over 8 ms.
std::vector<double> kick_band(const Loop &beat) {
    const double a_lp = 1.0 - std::exp(-2.0 * std::numbers::pi * 100.0 / 44100.0);
    const double a_env = 1.0 - std::exp(-1.0 / (0.008 * 44100.0));
    std::vector<double> env(kFrames);
    double lp1 = 0.0, lp2 = 0.0, e = 0.0;
    // Two passes so the filters enter the loop in their steady state.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < kFrames; ++i) {
            lp1 += a_lp * (0.5 * (beat.l[i] + beat.r[i]) - lp1);
            lp2 += a_lp * (lp1 - lp2);
            e += a_env * (lp2 * lp2 - e);
            env[i] = e;
        }
    return env;
}

std::vector<double> kick_onsets(const Loop &beat) {
    const std::vector<double> env = kick_band(beat);
    const double floor = 0.1 * *std::max_element(env.begin(), env.end());
    const int lag = 441;  // 10 ms
    std::vector<double> onsets;
    for (int i = 0; i < kFrames; ++i) {
        const double before = env[(i - lag + kFrames) % kFrames];
        if (env[i] > floor && env[i] > 4.0 * before &&
            (onsets.empty() || i - onsets.back() > 0.05 * 44100)) {
            // The onset is where the rise began: step back to where the energy
            // was still within 6 dB of its level before the rise.
            int j = i;
            while (j > i - lag && env[(j - 1 + kFrames) % kFrames] > 2.0 * before) --j;
            onsets.push_back(j);
        }
    }
    return onsets;
}

TEST_F(LoopSet, KicksFallOnTheSixteenthGrid) {
    const Loop &beat = loop("beat");
    ASSERT_EQ(beat.l.size(), static_cast<size_t>(kFrames));
    const std::vector<double> onsets = kick_onsets(beat);
    EXPECT_GE(onsets.size(), 12u) << "the groove has at least three kicks a bar";
    const double grid = kFramesPerBeat / 4.0;
    std::set<int> bars_with_downbeat;
    for (double t : onsets) {
        const double step = std::round(t / grid);
        EXPECT_LE(std::abs(t - step * grid) / 44.1, 5.0) << "onset at " << t / 44.1 << " ms";
        if (static_cast<int>(step) % 16 == 0)
            bars_with_downbeat.insert(static_cast<int>(step) / 16 % 4);
    }
    EXPECT_EQ(bars_with_downbeat.size(), 4u) << "every bar opens with a kick";
}

// The kick is not one sample struck the same way every time: the four bar
// downbeats' kicks (all accented) peak under 100 Hz at levels at least
// 0.7 dB apart, as a drummer's do (struck alike, what rings on from the bar
// before leaves them 0.35 dB apart).
TEST_F(LoopSet, NoTwoDownbeatKicksAreAlike) {
    const Loop &beat = loop("beat");
    ASSERT_EQ(beat.l.size(), static_cast<size_t>(kFrames));
    const std::vector<double> env = kick_band(beat);
    std::vector<double> peaks;
    for (int bar = 0; bar < 4; ++bar) {
        const auto at = env.begin() + static_cast<long>(bar * 4 * kFramesPerBeat);
        peaks.push_back(10.0 * std::log10(*std::max_element(at, at + 2205)));  // 50 ms
        std::printf("bar %d: the downbeat's kick peaks at %.2f dB\n", bar + 1, peaks.back());
    }
    const auto [lo, hi] = std::minmax_element(peaks.begin(), peaks.end());
    EXPECT_GE(*hi - *lo, 0.7);
}

// Where a listener hears what starts near the sixteenth `step`: the
// steepest rise of its energy from 20 ms before to 40 ms after, in frames
// from the step (the rise is read over 2 ms: the onset is in its middle).
double heard_at(const std::vector<float> &mono, long step) {
    const double at = static_cast<double>(step) * kFramesPerBeat / 4.0;
    const size_t from = (static_cast<size_t>(at) + kFrames - 882) % kFrames;
    const size_t rise = analysis::steepest_rise(mono, from, from + 2646);
    return static_cast<double>(rise - from) - 882.0 - 44.0;
}

// Where a listener hears a breath begin near the sixteenth `step`: a flute
// takes 30 to 80 ms to speak, so not at its steepest rise, which comes near
// the top, but where its energy (smoothed over 1 ms) climbs to within 6 dB
// of the peak it reaches in the next 100 ms, from the lowest point between
// 60 ms before the step and 20 ms after it (the gap, or the dip where the
// last note hands over). In frames from the step.
double breath_at(const std::vector<float> &mono, long step) {
    const double at = static_cast<double>(step) * kFramesPerBeat / 4.0;
    const size_t from = (static_cast<size_t>(at) + kFrames - 2646) % kFrames;
    const double a = 1.0 - std::exp(-1.0 / 44.0);
    std::vector<double> env;
    double e = 0.0;
    for (size_t i = 0; i < 2646 + 4410 + 1764; ++i) {  // 40 ms of lead-in first
        const double v = mono[(from + kFrames - 1764 + i) % kFrames];
        e += a * (v * v - e);
        env.push_back(e);
    }
    env.erase(env.begin(), env.begin() + 1764);
    const auto low = std::min_element(env.begin(), env.begin() + 2646 + 882);
    const double quarter = 0.25 * *std::max_element(low, env.end());
    const auto onset = std::find_if(low, env.end(), [&](double x) { return x >= quarter; });
    return static_cast<double>(onset - env.begin()) - 2646.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A sampled part is heard with the kick it is written with: the onsets of
// the shamisens' plucks and the flutes' breaths, on their sixteenths (a line
// plays every other half bar, so all of its notes count, not only those on a
// kick), against the kick's own onsets, within 5 ms.
TEST_F(LoopSet, SampledNotesAreHeardWithTheKick) {
    const Loop &beat = loop("beat");
    ASSERT_EQ(beat.l.size(), static_cast<size_t>(kFrames));
    const double grid = kFramesPerBeat / 4.0;
    // The kick's onset where its low band starts to rise: its steepest rise
    // moves about with how hard the loop's limiter holds its peak.
    std::vector<double> kick_at;
    for (double t : kick_onsets(beat))
        kick_at.push_back(t - static_cast<double>(std::lround(t / grid)) * grid);
    const double kick = median(kick_at);
    std::printf("kick: heard %+.1f ms from its sixteenths\n", kick / 44.1);
    struct Sampled {
        const char *stem;
        double (*heard)(const std::vector<float> &mono, long step);
    };
    for (const Sampled &part : {Sampled{"shamisen", heard_at}, Sampled{"flute", breath_at}})
        for (int line = 1; line <= 7; ++line) {
            const std::string name = part.stem + std::to_string(line);
            const Loop &x = loop(name);
            ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames)) << name;
            std::vector<float> mono(x.l.size());
            for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.5f * (x.l[i] + x.r[i]);
            const auto e = std::find_if(
                loops::loop_set().begin(), loops::loop_set().end(),
                [&](const loops::LoopEntry &entry) { return entry.name == name + ".wav"; });
            ASSERT_NE(e, loops::loop_set().end()) << name;
            std::vector<double> lag;
            for (const loops::Note &n : e->notes(line - 1))
                lag.push_back(part.heard(mono, std::lround(n.start * 4.0)) - kick);
            ASSERT_FALSE(lag.empty()) << name;
            const double ms = median(lag) / 44.1;
            std::printf("%s: heard %+.1f ms from the kick (median of %zu)\n", name.c_str(), ms,
                        lag.size());
            EXPECT_LE(std::abs(ms), 5.0) << name;
        }
}

// Across the seam the beat goes on as it does in the middle: the first
// 0.3 s of bar 1 (after bar 4) has no more cymbal (1 to 6 kHz) than the
// first 0.3 s of bar 3 (after bar 2, whose open hat is choked as bar 4's
// must be): 23 ms at a time, within 3 dB on average (bar 4's fill ends on a
// snare whose tail bar 1 rightly has and bar 3 has not). An open hat left
// ringing across the seam shows here.
TEST_F(LoopSet, TheBeatGoesOnAcrossTheSeam) {
    const Loop &beat = loop("beat");
    ASSERT_EQ(beat.l.size(), static_cast<size_t>(kFrames));
    const size_t bar = kFrames / 4;
    const auto band = [&](size_t at) {
        std::vector<std::complex<double>> buf(1024);
        for (size_t i = 0; i < buf.size(); ++i) {
            const double hann =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 1024.0);
            buf[i] = hann * 0.5 * (beat.l[at + i] + beat.r[at + i]);
        }
        analysis::fft(buf);
        double e = 1e-20;
        for (size_t k = 1000 * 1024 / 44100; k < 6000 * 1024 / 44100; ++k) e += std::norm(buf[k]);
        return 10.0 * std::log10(e);
    };
    double sum = 0.0, worst = -1e9;
    int frames = 0;
    for (size_t at = 0; at + 1024 <= 13230; at += 512, ++frames) {
        const double d = band(at) - band(2 * bar + at);
        sum += d;
        worst = std::max(worst, d);
    }
    std::printf("beat: bar 1 opens %.1f dB over bar 3 in 1-6 kHz on average, at most %.1f dB\n",
                sum / frames, worst);
    EXPECT_LE(sum / frames, 3.0);
}

// The instruments take turns: each loop sounds in its family's turn at the
// start of one half of every bar and is silent for the rest of the bar, its
// echoes and its room stopped with its notes, up to the few milliseconds
// before its next turn in which a note struck early begins. Per loop: the
// loudest sample in those rests, against its loudest in its turns, in the
// half of the bar that holds its turns.
TEST_F(LoopSet, InstrumentsAreSilentBetweenTheirTurns) {
    const auto beat_frame = [](double beats) {
        return static_cast<size_t>(std::lround(beats * kFramesPerBeat));
    };
    struct Family {
        const char *stem;
        loops::Turn turn;
        double worst_db = -1e9;
    };
    Family families[] = {{"delay", loops::kDelayTurn},
                         {"flute", loops::kFluteTurn},
                         {"organ", loops::kOrganTurn},
                         {"shamisen", loops::kShamisenTurn}};
    for (Family &f : families)
        for (int line = 1; line <= 7; ++line) {
            const std::string name = f.stem + std::to_string(line);
            const Loop &x = loop(name);
            ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames)) << name;
            // The loudest sample from `from` for `beats`, in every bar.
            const auto peak = [&](double from, double beats) {
                float p = 0.0f;
                for (int bar = 0; bar < 4; ++bar)
                    for (size_t i = beat_frame(4.0 * bar + from),
                                end = beat_frame(4.0 * bar + from + beats);
                         i < end; ++i)
                        p = std::max({p, std::abs(x.l[i % kFrames]), std::abs(x.r[i % kFrames])});
                return p;
            };
            const double turn = f.turn.beats, rest = f.turn.every - turn - loops::kTurnLead;
            double rest_db = 1e9;
            for (const double from : {f.turn.from, f.turn.from + 0.5 * f.turn.every}) {
                const float in_turn = peak(from, turn);
                if (in_turn > 0.0f)
                    rest_db =
                        std::min(rest_db, db(std::max(peak(from + turn, rest), 1e-6f) / in_turn));
            }
            f.worst_db = std::max(f.worst_db, rest_db);
            EXPECT_LE(rest_db, -60.0) << name;
        }
    for (const Family &f : families)
        std::printf("%ss: between turns at most %.0f dB under their turns' peak\n", f.stem,
                    f.worst_db);
}

// The flutes' fundamental is their strongest partial, so the loudest peak of
// each sounding stretch names the note: it must be an A minor pentatonic
// note (A C D E G) and in tune with A = 440 Hz. A wrong clock, a wrong note
// table or a mistuned voice all show here.
TEST_F(LoopSet, FlutesPlayInTuneOnThePentatonicScale) {
    constexpr size_t kWindow = 4096;
    for (int line = 1; line <= 7; ++line) {
        const Loop &x = loop("flute" + std::to_string(line));
        ASSERT_EQ(x.l.size(), static_cast<size_t>(kFrames));
        struct Peak {
            double energy, hz;
        };
        std::vector<Peak> peaks;
        for (size_t start = 0; start + kWindow <= x.l.size(); start += kWindow / 2) {
            std::vector<std::complex<double>> buf(kWindow);
            for (size_t i = 0; i < kWindow; ++i) {
                const double hann =
                    0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kWindow);
                buf[i] = hann * 0.5 * (x.l[start + i] + x.r[start + i]);
            }
            analysis::fft(buf);
            const size_t lo = 200 * kWindow / 44100, hi = 2500 * kWindow / 44100;
            size_t best = lo;
            for (size_t k = lo; k <= hi; ++k)
                if (std::abs(buf[k]) > std::abs(buf[best])) best = k;
            // Parabolic interpolation on log magnitudes for the peak's true frequency.
            const double a = std::log(std::abs(buf[best - 1]) + 1e-12),
                         b = std::log(std::abs(buf[best]) + 1e-12),
                         c = std::log(std::abs(buf[best + 1]) + 1e-12);
            const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
            peaks.push_back(
                {std::norm(buf[best]), (static_cast<double>(best) + offset) * 44100.0 / kWindow});
        }
        double loudest = 0.0;
        for (const Peak &p : peaks) loudest = std::max(loudest, p.energy);
        int sounding = 0, in_scale = 0, in_tune = 0;
        for (const Peak &p : peaks) {
            if (p.energy < 0.05 * loudest) continue;  // a rest or a breath
            ++sounding;
            const double midi = 69.0 + 12.0 * std::log2(p.hz / 440.0);
            const long note = std::lround(midi);
            const long pc = ((note % 12) + 12) % 12;
            if (pc == 9 || pc == 0 || pc == 2 || pc == 4 || pc == 7) ++in_scale;
            if (std::abs(midi - static_cast<double>(note)) * 100.0 <= 20.0) ++in_tune;
        }
        ASSERT_GT(sounding, 20) << "flute" << line;
        EXPECT_GE(in_scale, sounding * 9 / 10)
            << "flute" << line << ": " << in_scale << " of " << sounding;
        EXPECT_GE(in_tune, sounding * 9 / 10)
            << "flute" << line << ": " << in_tune << " of " << sounding;
    }
}

// ---------------------------------------------------------------- notation

TEST(StepNotation, ReadsNotesHoldsRestsChordsAndRepeats) {
    const loops::Voicings chords{{"Am", {57, 60, 64}}};
    // Two beats in eighths, repeated eight times over the four bars.
    const auto notes = loops::parse_line("A4! - . Am", 0.5, chords);
    ASSERT_EQ(notes.size(), 8u * 4u);
    EXPECT_EQ(notes[0].midi, 69);
    EXPECT_DOUBLE_EQ(notes[0].length, 1.0);  // held one step
    EXPECT_FLOAT_EQ(notes[0].velocity, 1.0f);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_DOUBLE_EQ(notes[k].start, 1.5);  // the chord after the rest
        EXPECT_DOUBLE_EQ(notes[k].length, 0.5);
    }
    EXPECT_DOUBLE_EQ(notes[4].start, 2.0);  // the second repeat
    EXPECT_EQ(loops::parse_note_name("C#4"), 61);
    EXPECT_EQ(loops::parse_note_name("Eb2"), 39);
}

TEST(StepNotation, RejectsWhatAMusicianMightMistype) {
    struct Case {
        const char *line;
        double step;
    };
    const Case cases[] = {
        {"A4 - - H4", 1.0},      // not a note
        {"- A4 A4 A4", 1.0},     // a hold with nothing to hold
        {"A4 A4 A4", 1.0},       // three beats do not divide four bars
        {"A4 . . . | C5", 1.0},  // a bar too long
    };
    for (const Case &c : cases)
        EXPECT_THROW(loops::parse_line(c.line, c.step), std::invalid_argument) << c.line;
    EXPECT_THROW(loops::parse_grid("x..x.."), std::invalid_argument);
    EXPECT_THROW(loops::require_pentatonic(loops::parse_line("A4 B4 C5 D5", 4.0), "line"),
                 std::invalid_argument);
}

}  // namespace

// A part's turn keeps the notes that sound within it, strikes one held into
// it as it begins, and stops them where it ends, round the loop's end as
// well, and again on every repeat of the turn.
TEST(StepNotation, ATurnKeepsItsNotesAndStopsThemAtItsEnd) {
    const std::vector<loops::Note> line{
        {0.0, 1.0, 69, 0.8f}, {11.0, 1.0, 72, 0.8f}, {12.0, 1.0, 74, 0.8f}, {15.5, 2.0, 76, 0.8f}};
    struct Case {
        loops::Turn turn;
        std::vector<std::pair<double, double>> kept;  // start, length
    };
    const Case cases[] = {
        {{12.0, 4.0}, {{12.0, 1.0}, {15.5, 0.5}}},
        {{14.0, 4.0}, {{0.0, 1.0}, {15.5, 2.0}}},  // round the seam
        {{10.0, 2.5}, {{11.0, 1.0}, {12.0, 0.5}}},
        {{11.5, 1.0}, {{11.5, 0.5}, {12.0, 0.5}}},                               // held into it
        {{3.5, 1.0, 4.0}, {{0.0, 0.5}, {11.5, 0.5}, {12.0, 0.5}, {15.5, 1.0}}},  // every bar
    };
    for (const Case &c : cases) {
        std::vector<std::pair<double, double>> kept;
        for (const loops::Note &n : loops::in_turn(line, c.turn))
            kept.emplace_back(n.start, n.length);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, c.kept) << "turn from " << c.turn.from;
    }
}

// A line that would rest too long in its turn plays the other half of each
// repeat instead; the longest rest is measured round the loop.
TEST(StepNotation, ALineWithLittleInItsTurnTakesTheOtherHalf) {
    // Two beats of notes at the start of each bar, none in the second halves.
    const auto line = loops::parse_line("A4 C5 . . | E5 - . . | D5 C5 . . | A4 - . .", 1.0);
    EXPECT_DOUBLE_EQ(loops::longest_rest(line), 2.0);
    EXPECT_DOUBLE_EQ(loops::longest_rest({{15.0, 2.0, 69, 0.8f}}), 14.0);  // round the seam
    const loops::Turn second{2.0, 2.0, 4.0};
    EXPECT_TRUE(loops::in_turn(line, second).empty());
    const auto kept = loops::in_turn(line, loops::turn_taken(line, second, 2.0));
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_DOUBLE_EQ(kept.front().start, 0.0);
}
