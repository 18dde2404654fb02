// test_paths.cpp - effect units on channel and master paths: creation and
// parameter checks, the active flag, moving a unit, and clean entry and exit.
#include <algorithm>

#include "render.h"

namespace fmodex_test {
namespace {

TEST(Units, TypesAndParameterChecks) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"));
    FMOD_DSP *d = nullptr;
    for (int type : {0, 1, 2, 4, 6, 16, 18, 100, -1})
        EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE(type), &d),
                  FMOD_ERR_PLUGIN_MISSING)
            << type;

    struct Case {
        FMOD_DSP_TYPE type;
        int index;
        float value;
        FMOD_RESULT want;
    } cases[] = {
        {FMOD_DSP_TYPE_LOWPASS, 0, 10.0f, FMOD_OK},
        {FMOD_DSP_TYPE_LOWPASS, 0, 22000.0f, FMOD_OK},
        {FMOD_DSP_TYPE_LOWPASS, 0, 9.99f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_LOWPASS, 0, 22000.5f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_LOWPASS, 1, 10.0f, FMOD_OK},
        {FMOD_DSP_TYPE_LOWPASS, 1, 0.5f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_LOWPASS, 2, 1.0f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_LOWPASS, -1, 1.0f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_HIGHPASS, 0, 1.0f, FMOD_OK},
        {FMOD_DSP_TYPE_HIGHPASS, 0, 0.9f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_HIGHPASS, 0, NAN, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_COMPRESSOR, 0, -60.0f, FMOD_OK},
        {FMOD_DSP_TYPE_COMPRESSOR, 0, 0.5f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_COMPRESSOR, 1, 9.0f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_COMPRESSOR, 2, 1000.0f, FMOD_OK},
        {FMOD_DSP_TYPE_COMPRESSOR, 2, 1001.0f, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_COMPRESSOR, 3, 30.0f, FMOD_OK},
        {FMOD_DSP_TYPE_COMPRESSOR, 3, INFINITY, FMOD_ERR_INVALID_PARAM},
        {FMOD_DSP_TYPE_COMPRESSOR, 4, 0.0f, FMOD_ERR_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, c.type, &d), FMOD_OK);
        EXPECT_EQ(FMOD_DSP_SetParameter(d, c.index, c.value), c.want)
            << "type " << c.type << " index " << c.index << " value " << c.value;
    }
}

// The flag through create, add, add again, remove, remove again, on both kinds
// of path, and a unit moved from one channel to another.
TEST(Units, ActiveFlagFollowsTheCalls) {
    TempDir dir;
    write_counter(dir.file("a.wav"), 48000, 1000);
    write_counter(dir.file("b.wav"), 48000, 1000);
    FileSystem fs(dir.file("out.wav"));
    FMOD_CHANNEL *a = fs.play(fs.stream(dir.file("a.wav")));
    FMOD_CHANNEL *b = fs.play(fs.stream(dir.file("b.wav")));
    FMOD_DSP *u = nullptr;
    ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_HIGHPASS, &u), FMOD_OK);
    auto active = [&] {
        FMOD_BOOL on = -1;
        EXPECT_EQ(FMOD_DSP_GetActive(u, &on), FMOD_OK);
        return on;
    };
    EXPECT_EQ(active(), 0);
    FMOD_DSPCONNECTION *conn = nullptr;
    EXPECT_EQ(FMOD_Channel_AddDSP(a, u, &conn), FMOD_OK);
    EXPECT_NE(conn, nullptr);
    EXPECT_NE(active(), 0);
    EXPECT_EQ(FMOD_Channel_AddDSP(a, u, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_Channel_AddDSP(b, u, nullptr), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_AddDSP(fs.sys, u, nullptr), FMOD_ERR_INVALID_PARAM);
    fs.run(512);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(active(), 0);
    // Straight on to the other channel, before the mixer has taken it out of the first.
    EXPECT_EQ(FMOD_Channel_AddDSP(b, u, nullptr), FMOD_OK);
    EXPECT_NE(active(), 0);
    fs.run(512);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(FMOD_System_AddDSP(fs.sys, u, nullptr), FMOD_OK);
    EXPECT_NE(active(), 0);
    fs.run(512);
    EXPECT_EQ(FMOD_DSP_Remove(u), FMOD_OK);
    EXPECT_EQ(active(), 0);
}

// Renders two channels of the same steady signal for `frames`, calling `act`
// at the block boundaries listed; returns the render.
struct Schedule {
    long at;
    std::function<void(FMOD_SYSTEM *, FMOD_CHANNEL *, FMOD_CHANNEL *, FMOD_DSP *)> act;
};

Rendered render_two(const TempDir &dir, float left_level, float right_level,
                    const std::vector<Schedule> &plan, long frames) {
    write_sound(dir.file("l.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [&](long, int c) { return c == 0 ? left_level : 0.0f; });
    write_sound(dir.file("r.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [&](long, int c) { return c == 1 ? right_level : 0.0f; });
    FileSystem fs(dir.file("out.wav"), 48000, 64);
    FMOD_CHANNEL *l = fs.play(fs.stream(dir.file("l.wav")));
    FMOD_CHANNEL *r = fs.play(fs.stream(dir.file("r.wav")));
    FMOD_DSP *hp = nullptr;
    EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_HIGHPASS, &hp), FMOD_OK);
    EXPECT_EQ(FMOD_DSP_SetParameter(hp, FMOD_DSP_FILTER_CUTOFF, 2000.0f), FMOD_OK);
    long done = 0;
    for (const Schedule &s : plan) {
        fs.run(s.at - done);
        done = s.at;
        s.act(fs.sys, l, r, hp);
    }
    fs.run(frames - done);
    return fs.finish();
}

float max_step(const Rendered &r, int side, long from, long to) {
    float worst = 0;
    for (long i = from + 1; i < to; ++i)
        worst = std::max(worst, std::fabs(r.stereo[size_t(2 * i + side)] -
                                          r.stereo[size_t(2 * (i - 1) + side)]));
    return worst;
}

// A highpass takes a steady level away: the unit acts on its own channel only,
// goes in and out with a crossfade rather than a jump, and moved from one
// channel to the other, it leaves the first and takes the second.
TEST(Units, UnitsActOnTheirPathAndFadeInAndOut) {
    TempDir dir;
    const float level = 0.5f;
    std::vector<Schedule> plan = {
        {1024, [](FMOD_SYSTEM *, FMOD_CHANNEL *l, FMOD_CHANNEL *,
                  FMOD_DSP *hp) { EXPECT_EQ(FMOD_Channel_AddDSP(l, hp, nullptr), FMOD_OK); }},
        {4096,
         [](FMOD_SYSTEM *, FMOD_CHANNEL *, FMOD_CHANNEL *r, FMOD_DSP *hp) {
             EXPECT_EQ(FMOD_DSP_Remove(hp), FMOD_OK);
             EXPECT_EQ(FMOD_Channel_AddDSP(r, hp, nullptr), FMOD_OK);
         }},
        {8192,
         [](FMOD_SYSTEM *sys, FMOD_CHANNEL *, FMOD_CHANNEL *, FMOD_DSP *hp) {
             EXPECT_EQ(FMOD_DSP_Remove(hp), FMOD_OK);
             EXPECT_EQ(FMOD_System_AddDSP(sys, hp, nullptr), FMOD_OK);
         }},
    };
    Rendered r = render_two(dir, level, level, plan, 12288);
    auto at = [&](long frame, int side) { return r.stereo[size_t(2 * frame + side)]; };
    // Before: both plain.  With the unit on the left: left silent, right plain.
    EXPECT_FLOAT_EQ(at(1000, 0), level);
    EXPECT_NEAR(at(4000, 0), 0.0f, 1e-3);
    EXPECT_FLOAT_EQ(at(4000, 1), level);
    // Moved to the right: left back, right silent.
    EXPECT_FLOAT_EQ(at(8000, 0), level);
    EXPECT_NEAR(at(8000, 1), 0.0f, 1e-3);
    // On the master: both silent.
    EXPECT_NEAR(at(12000, 0), 0.0f, 1e-3);
    EXPECT_NEAR(at(12000, 1), 0.0f, 1e-3);
    // Where the unit went in or out, the level moves over the crossfade, never in a jump.
    for (int side = 0; side < 2; ++side)
        EXPECT_LT(max_step(r, side, 0, 12288), level / 32) << "side " << side;
}

}  // namespace
}  // namespace fmodex_test

namespace fmodex_test {
namespace {

// Many units in and out of one channel between two blocks: the ones left
// active are the ones that act, and one of them can still move elsewhere.
TEST(Units, ChurnBetweenTwoBlocksLeavesTheLastUnitsActing) {
    TempDir dir;
    write_sound(dir.file("l.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [](long, int c) { return c == 0 ? 0.5f : 0.0f; });
    write_sound(dir.file("r.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [](long, int c) { return c == 1 ? 0.5f : 0.0f; });
    FileSystem fs(dir.file("out.wav"), 48000, 64);
    FMOD_CHANNEL *a = fs.play(fs.stream(dir.file("l.wav")));
    FMOD_CHANNEL *b = fs.play(fs.stream(dir.file("r.wav")));
    std::vector<FMOD_DSP *> units(48);
    for (FMOD_DSP *&u : units) {
        ASSERT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_HIGHPASS, &u), FMOD_OK);
        ASSERT_EQ(FMOD_DSP_SetParameter(u, FMOD_DSP_FILTER_CUTOFF, 2000.0f), FMOD_OK);
    }
    fs.run(64);
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(FMOD_Channel_AddDSP(a, units[size_t(16 * round + i)], nullptr), FMOD_OK);
        if (round < 2) {
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(FMOD_DSP_Remove(units[size_t(16 * round + i)]), FMOD_OK);
        }
    }
    fs.run(2048);  // frames 64..2111: the last sixteen on the left
    for (int i = 32; i < 48; ++i) ASSERT_EQ(FMOD_DSP_Remove(units[size_t(i)]), FMOD_OK);
    ASSERT_EQ(FMOD_Channel_AddDSP(b, units[40], nullptr), FMOD_OK);
    fs.run(2048);  // frames 2112..4159: the left plain, one unit on the right
    Rendered r = fs.finish();
    EXPECT_NEAR(r.stereo[2 * 2000], 0.0f, 1e-3);
    EXPECT_FLOAT_EQ(r.stereo[2 * 2000 + 1], 0.5f);
    EXPECT_FLOAT_EQ(r.stereo[2 * 4100], 0.5f);
    EXPECT_NEAR(r.stereo[2 * 4100 + 1], 0.0f, 1e-3);
}

}  // namespace
}  // namespace fmodex_test
