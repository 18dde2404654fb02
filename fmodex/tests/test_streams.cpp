// test_streams.cpp - looping disk streams through the file output: seamless
// wrap on the exact frame, formats and rates, broken inputs, bounded memory.
#include <malloc.h>

#include <fstream>

#include "render.h"

namespace fmodex_test {
namespace {

struct LoopCase {
    int block;    // mixer block, frames
    long length;  // file frames
    int format;   // libsndfile format of the file
};

void PrintTo(const LoopCase &c, std::ostream *os) {
    *os << "block " << c.block << ", length " << c.length << ", format " << std::hex << c.format;
}

class LoopSeam : public ::testing::TestWithParam<LoopCase> {};

// Rendered for three and a half lengths, a looping counter comes back as the
// file repeated, frame for frame, whatever the block, the file length and the
// sample format.
TEST_P(LoopSeam, RepeatsTheFileFrameForFrame) {
    const LoopCase c = GetParam();
    TempDir dir;
    const long len = c.length;
    write_sound(dir.file("loop.wav"), 48000, 2, len, c.format, [len](long i, int ch) {
        float v = float(i + 1) / float(len + 1);
        return ch == 0 ? v : -v;
    });
    Rendered file = read_wav(dir.file("loop.wav"));  // the samples as libsndfile gives them
    ASSERT_EQ(file.frames(), len);
    FileSystem fs(dir.file("out.wav"), 48000, c.block);
    fs.play(fs.stream(dir.file("loop.wav")));
    const long want = len * 7 / 2;
    fs.run(want);
    Rendered r = fs.finish();
    ASSERT_GE(r.frames(), want);
    for (long i = 0; i < want; ++i) {
        const size_t k = size_t(i % len);
        ASSERT_EQ(r.stereo[size_t(2 * i)], file.stereo[2 * k]) << "frame " << i;
        ASSERT_EQ(r.stereo[size_t(2 * i + 1)], file.stereo[2 * k + 1]) << "frame " << i;
    }
}

constexpr int kFloat = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
constexpr int kPcm16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

INSTANTIATE_TEST_SUITE_P(
    BlocksAndLengths, LoopSeam,
    ::testing::Values(LoopCase{256, 100, kFloat},    // shorter than a block
                      LoopCase{64, 1000, kFloat},    // several blocks, not a multiple
                      LoopCase{256, 5000, kFloat},   // shorter than the ring
                      LoopCase{1000, 5000, kFloat},  // block not a power of two
                      LoopCase{4096, 3, kFloat},     // tiny file, big block
                      LoopCase{256, 40001, kFloat},  // longer than the ring
                      LoopCase{333, 70000, kFloat},  // longer than the ring, odd block
                      LoopCase{128, 40001, kPcm16},  // 16-bit, read as integers
                      LoopCase{100, 777, kPcm16}),
    [](const auto &info) {
        return "block" + std::to_string(info.param.block) + "_len" +
               std::to_string(info.param.length) +
               (info.param.format == kPcm16 ? "_pcm16" : "_float");
    });

// Without the loop bit a stream plays once and then the channel is silent.
TEST(Stream, WithoutLoopBitPlaysOnce) {
    TempDir dir;
    write_counter(dir.file("once.wav"), 48000, 1000);
    FileSystem fs(dir.file("out.wav"));
    fs.play(fs.stream(dir.file("once.wav"), FMOD_2D));
    fs.run(3000);
    Rendered r = fs.finish();
    EXPECT_FLOAT_EQ(r.stereo[2 * 999], 1000.0f / 1001.0f);
    for (long i = 1000; i < 3000; ++i) ASSERT_EQ(r.stereo[size_t(2 * i)], 0.0f) << i;
}

// Dominant frequency by counting rising zero crossings of the left side.
double pitch_hz(const Rendered &r, long from, long frames, int side) {
    long crossings = 0;
    for (long i = from + 1; i < from + frames; ++i)
        if (r.stereo[size_t(2 * (i - 1) + side)] < 0 && r.stereo[size_t(2 * i + side)] >= 0)
            ++crossings;
    return double(crossings) * r.rate / double(frames);
}

struct RateCase {
    int file_rate;
    int channels;
    int format;
};

class RateAndFormat : public ::testing::TestWithParam<RateCase> {};

// A 1 kHz sine keeps its pitch at the 48 kHz mix rate whatever the file's rate,
// sample format and channel count, and sounds on both sides.
TEST_P(RateAndFormat, SineKeepsItsPitchOnBothSides) {
    const RateCase c = GetParam();
    TempDir dir;
    const double hz = 1000.0;
    write_sound(dir.file("sine.wav"), c.file_rate, c.channels, c.file_rate, c.format,
                [&](long i, int) {
                    return float(0.5 * std::sin(2 * M_PI * hz * double(i) / c.file_rate));
                });
    FileSystem fs(dir.file("out.wav"));
    fs.play(fs.stream(dir.file("sine.wav")));
    fs.run(48000);
    Rendered r = fs.finish();
    ASSERT_EQ(r.rate, 48000);
    for (int side = 0; side < 2; ++side) {
        EXPECT_NEAR(pitch_hz(r, 4800, 38400, side), hz, 2.0) << "side " << side;
        float peak = 0;
        for (long i = 4800; i < 43200; ++i)
            peak = std::max(peak, std::fabs(r.stereo[size_t(2 * i + side)]));
        EXPECT_NEAR(peak, 0.5f, 0.02f) << "side " << side;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, RateAndFormat,
    ::testing::Values(RateCase{22050, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                      RateCase{96000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                      RateCase{48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // mono to both sides
                      RateCase{44100, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8},
                      RateCase{48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_32},
                      RateCase{48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                      RateCase{48000, 6, SF_FORMAT_WAV | SF_FORMAT_FLOAT}),  // mixed down
    [](const auto &info) {
        return std::to_string(info.param.file_rate) + "Hz_" + std::to_string(info.param.channels) +
               "ch_" + std::to_string(info.index);
    });

// Broken inputs give their codes.
TEST(Stream, BrokenInputsGiveTheirCodes) {
    TempDir dir;
    write_counter(dir.file("good.wav"), 48000, 1000);
    std::ifstream good(dir.file("good.wav"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(good)), std::istreambuf_iterator<char>());
    auto put = [&](const std::string &name, const std::string &content) {
        std::ofstream(dir.file(name), std::ios::binary) << content;
        return dir.file(name);
    };
    std::string noise;
    srand(7);
    for (int i = 0; i < 4000; ++i) noise += char(rand());
    std::filesystem::create_directory(dir.file("adir.wav"));
    write_sound(dir.file("noframes.wav"), 48000, 2, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                [](long, int) { return 0.0f; });

    struct Case {
        std::string path;
        FMOD_RESULT want;
    } cases[] = {
        {dir.file("missing.wav"), FMOD_ERR_FILE_NOTFOUND},
        {dir.file("missing/dir/x.wav"), FMOD_ERR_FILE_NOTFOUND},
        {dir.file("adir.wav"), FMOD_ERR_FILE_BAD},
        {put("text.wav", "this is not a sound file at all, only some words\n"), FMOD_ERR_FORMAT},
        {put("empty.wav", ""), FMOD_ERR_FILE_EOF},
        {put("cut.wav", bytes.substr(0, 20)), FMOD_ERR_FILE_EOF},
        {dir.file("noframes.wav"), FMOD_ERR_FILE_EOF},
        {put("noise.wav", noise), FMOD_ERR_FORMAT},
    };
    FileSystem fs(dir.file("out.wav"));
    for (const Case &c : cases) {
        FMOD_SOUND *s = reinterpret_cast<FMOD_SOUND *>(0x1);
        EXPECT_EQ(FMOD_System_CreateStream(fs.sys, c.path.c_str(), 0x2A, nullptr, &s), c.want)
            << c.path;
    }
    FMOD_SOUND *s = nullptr;
    EXPECT_EQ(FMOD_System_CreateStream(fs.sys, nullptr, 0x2A, nullptr, &s), FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(
        FMOD_System_CreateStream(fs.sys, dir.file("good.wav").c_str(), 0x2A, nullptr, nullptr),
        FMOD_ERR_INVALID_PARAM);
    EXPECT_EQ(FMOD_System_CreateStream(nullptr, dir.file("good.wav").c_str(), 0x2A, nullptr, &s),
              FMOD_ERR_INVALID_HANDLE);
    // Unknown mode bits change nothing.
    EXPECT_EQ(FMOD_System_CreateStream(fs.sys, dir.file("good.wav").c_str(), 0xFFFF0000u | 0x2A,
                                       nullptr, &s),
              FMOD_OK);
}

size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A stream's memory is its ring: a ten-minute file costs what a ten-second one does.
TEST(Stream, MemoryDoesNotGrowWithTheFile) {
    TempDir dir;
    // Mono 8 kHz keeps the ten-minute file small on disk; it also goes through
    // the mixdown and the resampler, the stream's biggest parts.
    auto tone = [](long i, int) { return float(0.3 * std::sin(double(i) * 0.05)); };
    write_sound(dir.file("short.wav"), 8000, 1, 8000L * 10, SF_FORMAT_WAV | SF_FORMAT_PCM_16, tone);
    write_sound(dir.file("long.wav"), 8000, 1, 8000L * 600, SF_FORMAT_WAV | SF_FORMAT_PCM_16, tone);
    FileSystem fs(dir.file("out.wav"), 44100);
    auto cost = [&](const char *name, unsigned long long *ring) {
        size_t before = heap_in_use();
        FMOD_SOUND *s = fs.stream(dir.file(name));
        fs.play(s);
        fs.run(44100);
        EXPECT_EQ(FMODX_Sound_GetMemory(s, ring), FMOD_OK);
        return heap_in_use() - before;
    };
    unsigned long long ring_short = 0, ring_long = 0;
    size_t short_cost = cost("short.wav", &ring_short);
    size_t long_cost = cost("long.wav", &ring_long);
    EXPECT_EQ(ring_short, ring_long);
    EXPECT_LT(ring_long, 1u << 20);
    // Decoded, the ten-minute file would be 38 MB at 8 kHz and 211 MB at the mix
    // rate; allow for allocator noise only.
    EXPECT_LT(long_cost, short_cost + (64u << 10)) << short_cost << " vs " << long_cost;
}

// One file as 16-bit and as float, holding the same values (multiples of
// 2^-15, distinct from frame to frame), rendered through volume ramps and a
// lowpass; the 16-bit samples reach the mix by another way than the float
// ones, and the two renders must agree to the bit.
Rendered render_ramps_and_unit(const TempDir &dir, int format) {
    const std::string in = dir.file("in" + std::to_string(format) + ".wav");
    auto value = [](long i, int c) { return short((i * 37 + c * 11000) % 60000 - 30000); };
    if (format == kPcm16) {  // written as integers: libsndfile scales floats by 32767 on the way in
        SF_INFO info{0, 48000, 2, format, 0, 0};
        SNDFILE *f = sf_open(in.c_str(), SFM_WRITE, &info);
        EXPECT_NE(f, nullptr);
        std::vector<short> v(2 * 40001);
        for (long i = 0; i < 40001; ++i)
            v[size_t(2 * i)] = value(i, 0), v[size_t(2 * i + 1)] = value(i, 1);
        sf_writef_short(f, v.data(), 40001);
        sf_close(f);
    } else {
        write_sound(in, 48000, 2, 40001, format,
                    [&](long i, int c) { return float(value(i, c)) / 32768.0f; });
    }
    FileSystem fs(dir.file("out" + std::to_string(format) + ".wav"), 48000, 100);
    FMOD_CHANNEL *plain = fs.play(fs.stream(in));
    FMOD_CHANNEL *filtered = fs.play(fs.stream(in));
    FMOD_DSP *lowpass = nullptr;
    EXPECT_EQ(FMOD_System_CreateDSPByType(fs.sys, FMOD_DSP_TYPE_LOWPASS, &lowpass), FMOD_OK);
    EXPECT_EQ(FMOD_Channel_AddDSP(filtered, lowpass, nullptr), FMOD_OK);
    for (float v : {0.3f, 0.0f, 0.98f, 0.0f, 1.0f}) {  // past the ring's and the file's wraps
        fs.run(10000);
        FMOD_Channel_SetVolume(plain, v);
        FMOD_Channel_SetVolume(filtered, 1.0f - v);
    }
    fs.run(10000);
    return fs.finish();
}

TEST(Stream, SixteenBitFramesMixLikeTheirFloatValues) {
    TempDir dir;
    Rendered pcm16 = render_ramps_and_unit(dir, kPcm16);
    Rendered flt = render_ramps_and_unit(dir, kFloat);
    ASSERT_EQ(pcm16.stereo.size(), flt.stereo.size());
    ASSERT_GE(pcm16.frames(), 60000);
    for (size_t i = 0; i < flt.stereo.size(); ++i)
        ASSERT_EQ(pcm16.stereo[i], flt.stereo[i]) << "sample " << i;
}

}  // namespace
}  // namespace fmodex_test
