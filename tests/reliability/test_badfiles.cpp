// test_badfiles.cpp - every bad and odd file of the corpus, opened as a
// looping stream through the audio library's C calls: refused with its code,
// or rendered through the file output and measured (finite, bounded, the
// file's pitch and loop length, mono on both sides).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>

#include "corpus.h"
#include "fmodex_ext.h"
#include "render.h"

namespace corpus {
// Test names carry the case; a failure prints its description.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name << " (" << c.what << ")";
}
}  // namespace corpus

namespace {

// As the program opens its loops.
constexpr FMOD_MODE kMode = FMOD_LOOP_NORMAL | FMOD_2D | FMOD_HARDWARE;

struct Corpus {
    std::string dir;
    std::vector<corpus::Case> cases;
};

const Corpus &the_corpus() {
    static Corpus *c = [] {
        auto *k = new Corpus;
        k->dir = render::make_temp_dir("musicbox-badfiles");
        k->cases = corpus::build(k->dir);
        std::atexit([] { render::remove_tree(the_corpus().dir); });
        return k;
    }();
    return *c;
}

std::string path_of(const corpus::Case &c) {
    return the_corpus().dir + "/" + c.name + ".wav";
}

// CreateStream, with a stuck open of a FIFO freed (and reported) rather than
// left to hang the test.
FMOD_RESULT create_stream(FMOD_SYSTEM *sys, const corpus::Case &c, FMOD_SOUND **sound, bool *hung) {
    const std::string p = path_of(c);
    auto call = std::async(std::launch::async, [&] {
        return FMOD_System_CreateStream(sys, p.c_str(), kMode, nullptr, sound);
    });
    *hung = false;
    if (c.kill_fifo && call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        *hung = true;
        int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }
    return call.get();
}

// Where the silence of a marked loop turns loud, in output frames.
std::vector<long long> onsets(const std::vector<float> &lr, int side, long long min_silence) {
    std::vector<long long> at;
    long long quiet = 0;
    for (size_t n = 0; n < lr.size() / 2; ++n) {
        const float a = std::fabs(lr[2 * n + side]);
        if (a > 0.05f) {
            if (quiet >= min_silence) at.push_back(static_cast<long long>(n));
            quiet = 0;
        } else if (a < 0.02f) {
            ++quiet;
        }
    }
    return at;
}

// The frequency of one side over [from, to), from its zero crossings, in Hz.
double pitch(const std::vector<float> &lr, int side, long long from, long long to) {
    double first = -1, last = -1;
    long long count = 0;
    for (long long n = from + 1; n < to; ++n) {
        const float a = lr[2 * (n - 1) + side], b = lr[2 * n + side];
        if ((a < 0) != (b < 0) && a != b) {
            const double t = (n - 1) + a / (a - b);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    if (count < 3) return 0;
    return (count - 1) / 2.0 / ((last - first) / render::kRate);
}

double rms(const std::vector<float> &lr, int side, long long from, long long to) {
    double s = 0;
    for (long long n = from; n < to; ++n) s += double(lr[2 * n + side]) * lr[2 * n + side];
    return std::sqrt(s / std::max(1LL, to - from));
}

class BadFile : public ::testing::TestWithParam<corpus::Case> {};

TEST_P(BadFile, RefusedWithItsCodeOrPlaysAsTheFileSays) {
    const corpus::Case &c = GetParam();
    const std::string out = the_corpus().dir + "/render-" + c.name + ".out.wav";
    // The loop's length in output frames.
    const double loop_out = double(c.frames) * render::kRate / std::max(1, c.rate);

    long long render_frames = 0;
    switch (c.signal) {
    case corpus::Signal::Tone: render_frames = std::lround(std::max(3.6 * loop_out, 8192.0)); break;
    case corpus::Signal::ToneHead: render_frames = 2 * c.marked_frames; break;
    default: render_frames = 16384; break;
    }

    FMOD_SYSTEM *sys = render::open_file_system(out, 4);
    FMOD_SOUND *sound = nullptr;
    bool hung = false;
    const FMOD_RESULT created = create_stream(sys, c, &sound, &hung);
    EXPECT_FALSE(hung) << "opening " << c.what << " blocked";
    ASSERT_EQ(created, c.code) << c.what;

    if (c.code != 0) {
        // The refusal leaves the system able to open and play a good file.
        const std::string good = the_corpus().dir + "/wavex.wav";
        FMOD_SOUND *ok = nullptr;
        FMOD_CHANNEL *ch = nullptr;
        EXPECT_EQ(FMOD_System_CreateStream(sys, good.c_str(), kMode, nullptr, &ok), FMOD_OK);
        EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, ok, 0, &ch), FMOD_OK);
        for (int i = 0; i < 8; ++i) FMOD_System_Update(sys);
        EXPECT_EQ(FMOD_System_Close(sys), FMOD_OK);
        return;
    }

    FMOD_CHANNEL *channel = nullptr;
    ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, sound, 0, &channel), FMOD_OK);
    if (c.signal == corpus::Signal::ToneHead) {
        // An hour-long stream holds no more memory than a half-second one.
        FMOD_SOUND *short_one = nullptr;
        const std::string p = the_corpus().dir + "/wavex.wav";
        ASSERT_EQ(FMOD_System_CreateStream(sys, p.c_str(), kMode, nullptr, &short_one), FMOD_OK);
        unsigned long long long_bytes = 0, short_bytes = 0;
        ASSERT_EQ(FMODX_Sound_GetMemory(sound, &long_bytes), FMOD_OK);
        ASSERT_EQ(FMODX_Sound_GetMemory(short_one, &short_bytes), FMOD_OK);
        EXPECT_LE(long_bytes, short_bytes + 4096) << "bytes held by the one-hour stream";
    }
    for (long long done = 0; done < render_frames; done += render::kBlock) FMOD_System_Update(sys);
    ASSERT_EQ(FMOD_System_Close(sys), FMOD_OK);

    const std::vector<float> lr = render::read_stereo(out);
    ASSERT_GE(static_cast<long long>(lr.size() / 2), render_frames - render::kBlock);
    const long long frames = static_cast<long long>(lr.size() / 2);

    for (size_t i = 0; i < lr.size(); ++i) {
        ASSERT_TRUE(std::isfinite(lr[i])) << "sample " << i;
        ASSERT_LE(std::fabs(lr[i]), 1.0f) << "sample " << i;
    }

    if (c.signal == corpus::Signal::Constant) {
        for (long long n = 1024; n < frames; ++n)
            for (int side = 0; side < 2; ++side)
                ASSERT_NEAR(lr[2 * n + side], c.level, 0.01) << "frame " << n << " side " << side;
        return;
    }
    if (c.signal == corpus::Signal::Garbage) return;

    // A marked loop: passes begin one loop length apart, and sound at the tone's pitch on
    // both sides.
    const double quarter =
        (c.signal == corpus::Signal::ToneHead ? c.marked_frames : loop_out) / 4.0;
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "left" : "right");
        const auto at = onsets(lr, side, std::lround(quarter * 0.8));
        if (c.signal == corpus::Signal::ToneHead) {
            ASSERT_EQ(at.size(), 1u);
            const long long loud_end = at[0] + std::lround(quarter * 3);
            EXPECT_NEAR(pitch(lr, side, at[0] + 200, loud_end - 200), corpus::kToneHz,
                        corpus::kToneHz * 0.01);
            EXPECT_LT(rms(lr, side, loud_end + 2048, frames), 1e-3)
                << "silence after the marked head";
            continue;
        }
        ASSERT_GE(at.size(), 3u) << "passes of the loop seen";
        const double tolerance = c.rate == render::kRate ? 2.0 : 4.0;
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_NEAR(double(at[i] - at[i - 1]), loop_out, tolerance) << "pass " << i;
        const long long loud = std::lround(quarter * 3);
        EXPECT_NEAR(pitch(lr, side, at[1] + 50, at[1] + std::lround(loud * 0.9)), corpus::kToneHz,
                    corpus::kToneHz * 0.01);
        EXPECT_GT(rms(lr, side, at[1], at[1] + loud), 0.1) << "the tone sounds";
    }
    if (c.channels == 1) {
        const long long from = frames / 2, to = frames;
        EXPECT_NEAR(rms(lr, 0, from, to), rms(lr, 1, from, to), 1e-3) << "mono on both sides alike";
    }
}

// A float file full of NaN and infinities, played with a good loop through
// the master compressor: the good loop is still heard, cleanly, afterwards.
TEST(NonFiniteSamples, LeaveTheRestOfTheMixAlive) {
    const std::string out = the_corpus().dir + "/render-nan-mix.out.wav";
    FMOD_SYSTEM *sys = render::open_file_system(out, 4);
    FMOD_DSP *comp = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_COMPRESSOR, &comp), FMOD_OK);
    ASSERT_EQ(FMOD_System_AddDSP(sys, comp, nullptr), FMOD_OK);
    FMOD_DSP *lowpass = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(sys, FMOD_DSP_TYPE_LOWPASS, &lowpass), FMOD_OK);
    for (const char *name : {"float_nan_inf", "float_overrange", "mono"}) {
        const std::string p = the_corpus().dir + "/" + name + ".wav";
        FMOD_SOUND *s = nullptr;
        FMOD_CHANNEL *ch = nullptr;
        ASSERT_EQ(FMOD_System_CreateStream(sys, p.c_str(), kMode, nullptr, &s), FMOD_OK) << name;
        ASSERT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &ch), FMOD_OK) << name;
        if (std::string(name) == "float_nan_inf") {
            ASSERT_EQ(FMOD_Channel_AddDSP(ch, lowpass, nullptr), FMOD_OK);
        }
        if (std::string(name) != "mono")
            FMOD_Channel_SetVolume(ch, 0.0f);  // silenced after the first block
        FMOD_System_Update(sys);
    }
    for (int i = 0; i < 400; ++i) FMOD_System_Update(sys);
    ASSERT_EQ(FMOD_System_Close(sys), FMOD_OK);
    const auto lr = render::read_stereo(out);
    for (size_t i = 0; i < lr.size(); ++i) ASSERT_TRUE(std::isfinite(lr[i])) << "sample " << i;
    // The good loop starts with the third block; its fourth pass is loud from a quarter in.
    const long long from = 2 * render::kBlock + 3 * 22050 + 22050 / 4 + 300,
                    to = 2 * render::kBlock + 4 * 22050 - 300;
    ASSERT_LT(to, static_cast<long long>(lr.size() / 2));
    EXPECT_NEAR(pitch(lr, 0, from, to), corpus::kToneHz, corpus::kToneHz * 0.01);
    EXPECT_GT(rms(lr, 0, from, to), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BadFile, ::testing::ValuesIn(the_corpus().cases),
                         [](const ::testing::TestParamInfo<corpus::Case> &i) {
                             return i.param.name;
                         });

}  // namespace
