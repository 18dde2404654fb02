// test_mixer.cpp - the mix through the file output: channels sum with their
// volumes, volume changes ramp, and the block size does not change the result.
#include <algorithm>

#include "render.h"
#include "system.h"

namespace fmodex_test {
namespace {

// Thirty-six channels sum as the sum of their inputs times their volumes.
TEST(Mixer, ThirtySixChannelsSum) {
    TempDir dir;
    FileSystem fs(dir.file("out.wav"));
    const int n = 36;
    auto input = [](int k, long i, int c) {
        return float(0.02 * std::sin(0.001 * (k + 1) * double(i) + c + k));
    };
    std::vector<float> vol(n);
    for (int k = 0; k < n; ++k) {
        std::string path = dir.file("t" + std::to_string(k) + ".wav");
        write_sound(path, 48000, 2, 20000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                    [&](long i, int c) { return input(k, i, c); });
        FMOD_CHANNEL *ch = fs.play(fs.stream(path));
        vol[size_t(k)] = k % 5 == 0 ? 0.0f : 0.1f * float(k % 11) + 0.5f;
        FMOD_Channel_SetVolume(ch, vol[size_t(k)]);
    }
    fs.run(10000);
    Rendered r = fs.finish();
    double worst = 0;
    for (long i = 256; i < 10000; ++i) {  // after the ramps from the starting 1.0
        for (int c = 0; c < 2; ++c) {
            double want = 0;
            for (int k = 0; k < n; ++k) want += double(vol[size_t(k)]) * input(k, i, c);
            worst = std::max(worst, std::fabs(want - r.stereo[size_t(2 * i + c)]));
        }
    }
    EXPECT_LT(worst, 1e-5);
}

// A toggle 0 -> 0.98 -> 0 on a steady input: each change lands within the ramp
// (64 to 256 frames) and no step between samples is steeper than a 64-frame ramp,
// also when a change comes while the previous ramp is still running.
TEST(Mixer, ToggleRampsWithoutSteps) {
    TempDir dir;
    const float level = 0.5f;
    write_sound(dir.file("dc.wav"), 48000, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                [&](long, int) { return level; });
    const int block = 100;
    FileSystem fs(dir.file("out.wav"), 48000, block);
    FMOD_CHANNEL *ch = fs.play(fs.stream(dir.file("dc.wav")));
    struct Step {
        long at;  // frame (a block boundary) where the change is made
        float volume;
    } steps[] = {{0, 0.0f},     {1000, 0.98f}, {2000, 0.0f},
                 {3000, 0.98f}, {3100, 0.0f},  {3200, 0.98f}};
    long frame = 0;
    for (const Step &s : steps) {
        fs.run(s.at - frame);
        frame = s.at;
        FMOD_Channel_SetVolume(ch, s.volume);
    }
    fs.run(5000 - frame);
    Rendered r = fs.finish();

    const float max_step = level * 0.98f / 64 + 1e-6f;
    for (long i = 1; i < 5000; ++i)
        ASSERT_LE(std::fabs(r.stereo[size_t(2 * i)] - r.stereo[size_t(2 * i - 2)]), max_step)
            << "frame " << i;
    // Complete steps: the target holds from 256 frames after the change to the next one.
    for (long at : {0L, 1000L, 2000L}) {
        float want = 0;
        for (const Step &s : steps)
            if (s.at == at) want = level * s.volume;
        for (long i = at + 256; i < at + 1000; ++i)
            ASSERT_FLOAT_EQ(r.stereo[size_t(2 * i)], want) << "frame " << i;
        EXPECT_NE(r.stereo[size_t(2 * (at + 32))], want) << "a ramp, not a jump, at " << at;
    }
    EXPECT_NEAR(r.stereo[size_t(2 * 4000)], level * 0.98f, 1e-6);
}

// Three loops, one at half volume with a lowpass, and a compressor on the
// master: a mix whose every stage keeps state from one frame to the next.
// With `rates`, the first and the last loop are files at 44.1 kHz, summed and
// resampled together in their rate group.
class StatefulMix {
public:
    explicit StatefulMix(bool rates = false) {
        for (int k = 0; k < 3; ++k)
            write_sound(dir.file("t" + std::to_string(k) + ".wav"), rates && k != 1 ? 44100 : 48000,
                        2, 7000 + 1000 * k, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [k](long i, int c) {
                            return float(0.4 * std::sin(0.01 * (k + 2) * double(i) + c) +
                                         0.1 * ((i * 7919) % 13) / 13.0);
                        });
    }
    // Starts the mix on fs; returns the channels.
    std::vector<FMOD_CHANNEL *> start(FileSystem &fs) {
        std::vector<FMOD_CHANNEL *> ch(3);
        for (int k = 0; k < 3; ++k)
            ch[size_t(k)] = fs.play(fs.stream(dir.file("t" + std::to_string(k) + ".wav")));
        FMOD_Channel_SetVolume(ch[1], 0.5f);
        FMOD_DSP *lp = nullptr, *comp = nullptr;
        EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_LOWPASS, &lp), FMOD_OK);
        EXPECT_EQ(FMOD_DSP_SetParameter(lp, FMOD_DSP_FILTER_CUTOFF, 800.0f), FMOD_OK);
        EXPECT_EQ(FMOD_Channel_AddDSP(ch[0], lp, nullptr), FMOD_OK);
        EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_COMPRESSOR, &comp), FMOD_OK);
        EXPECT_EQ(FMOD_DSP_SetParameter(comp, FMOD_DSP_COMPRESSOR_THRESHOLD, -12.0f), FMOD_OK);
        EXPECT_EQ(FMOD_System_AddDSP(fs.sys, comp, nullptr), FMOD_OK);
        return ch;
    }
    TempDir dir;
};

double worst_difference(const std::vector<float> &a, const std::vector<float> &b, size_t n) {
    double worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

// The same mix, with units on a channel and on the master, comes out the same
// whatever the block size.
TEST(Mixer, BlockSizeDoesNotChangeTheResult) {
    for (bool rates : {false, true}) {
        StatefulMix mix(rates);
        auto render = [&](int block) {
            FileSystem fs(mix.dir.file("out" + std::to_string(block) + ".wav"), 48000, block);
            mix.start(fs);
            fs.run(24000);
            return fs.finish();
        };
        Rendered ref = render(256);
        ASSERT_GE(ref.frames(), 24000);
        for (int block : {16, 100, 1024, 4096}) {
            Rendered r = render(block);
            ASSERT_GE(r.frames(), 24000);
            EXPECT_LT(worst_difference(r.stereo, ref.stereo, 2 * 24000), 1e-5)
                << "block " << block << (rates ? ", with a rate group" : "");
        }
    }
}

// The sound-server output mixes exactly what the server asks for, so calls
// come in every length up to a block: cut so, with volume changes on the
// way, the mix is the one made in whole blocks.  (This thread stands in for
// the mixing thread; the file output mixes only when updated.)
TEST(Mixer, CallsOfAnyLengthGiveTheSameMix) {
    for (bool rates : {false, true}) {
        StatefulMix mix(rates);
        constexpr size_t kFrames = 24000;
        // Volume changes at frames that fall at every point of a group's
        // resampler bursts (a few hundred frames apart).
        const size_t changes[] = {2001, 4150, 6333, 8010, 10099, 12000, 14321, 16060, 18777, 20100};
        auto render = [&](const std::vector<int> &cuts) {
            FileSystem fs(mix.dir.file("unused.wav"), 48000, 128);
            std::vector<FMOD_CHANNEL *> ch = mix.start(fs);
            auto *sys = reinterpret_cast<fmodex::System *>(fs.sys);
            std::vector<float> out(2 * kFrames);
            size_t next = 0;  // the next change
            for (size_t at = 0, i = 0; at < kFrames; ++i) {
                if (next < std::size(changes) && at == changes[next])
                    FMOD_Channel_SetVolume(ch[2], next++ % 2 ? 0.9f : 0.25f);
                size_t n = std::min(size_t(cuts[i % cuts.size()]), kFrames - at);
                if (next < std::size(changes)) n = std::min(n, changes[next] - at);
                sys->refill_all();
                sys->mixer().mix(out.data() + 2 * at, int(n));
                at += n;
            }
            return out;
        };
        std::vector<float> whole = render({128});
        std::vector<float> cut = render({1, 37, 128, 5, 90, 127, 64});
        EXPECT_LT(worst_difference(cut, whole, 2 * kFrames), 1e-6)
            << (rates ? "with a rate group" : "");
    }
}

}  // namespace
}  // namespace fmodex_test

namespace fmodex_test {
namespace {

// A muted loop goes on moving: turned up again, it plays the frame that is due
// then, not the one where it was muted.
TEST(Mixer, MutedChannelKeepsItsPlaceInTheLoop) {
    TempDir dir;
    const long length = 3000;
    write_counter(dir.file("loop.wav"), 48000, length);
    FileSystem fs(dir.file("out.wav"), 48000, 100);
    FMOD_CHANNEL *ch = fs.play(fs.stream(dir.file("loop.wav")));
    fs.run(500);
    FMOD_Channel_SetVolume(ch, 0.0f);
    fs.run(7000);
    FMOD_Channel_SetVolume(ch, 1.0f);
    fs.run(1000);
    Rendered r = fs.finish();
    for (long i = 7500 + 256; i < 8500; ++i) {
        float want = float(i % length + 1) / float(length + 1);
        ASSERT_EQ(r.stereo[size_t(2 * i)], want) << "frame " << i;
    }
}

}  // namespace
}  // namespace fmodex_test
