// corpus.cpp - makes the bad and odd sound files of corpus.h: well-formed
// ones through libsndfile, broken ones byte by byte.
#include "corpus.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

namespace corpus {
namespace {

using Bytes = std::vector<uint8_t>;

// Every failed step of build ends here. The exception leaves the files made so far in dir, and the
// attribute lets callers use a handle right after the check that guards it.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("corpus: " + what);
}

// Little-endian, as RIFF wants it: 0x1234 goes out as 34 12. Bits above the low 16 are dropped.
void put16(Bytes &b, uint32_t v) {
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}
// Low half first, so 0x12345678 becomes 78 56 34 12.
void put32(Bytes &b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}
// Copies exactly four characters and no terminator, so shorter tags need their padding space, as
// in "fmt ".
void put_tag(Bytes &b, const char *tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

// An empty vector still leaves a file of zero bytes, because opening with trunc creates it; the
// "empty" case rests on that.
void write_bytes(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f) fail("cannot write " + path);
}

// A canonical 44-byte PCM WAV header.  riff_size and data_size are written as
// given, so a header can lie about either.
struct Fmt {
    // The defaults make a plain Fmt{} 16-bit stereo at 44.1 kHz. The order of the fields matters,
    // since callers fill them by position, as in Fmt{1, 0, 44100, 16} for zero channels.
    uint16_t tag = 1;  // 1 PCM, 3 IEEE float
    uint16_t channels = 2;
    uint32_t rate = 44100;
    uint16_t bits = 16;
};
Bytes wav_header(const Fmt &f, uint32_t data_size, uint32_t riff_size) {
    Bytes b;
    // Bytes per frame: 2 channels of 16 bits give 2 * (16 / 8) = 4. With zero channels this and
    // the byte rate below are both 0.
    const uint16_t align = static_cast<uint16_t>(f.channels * (f.bits / 8));
    put_tag(b, "RIFF");
    put32(b, riff_size);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put32(b, 16);
    put16(b, f.tag);
    put16(b, f.channels);
    put32(b, f.rate);
    // Unsigned 32-bit arithmetic, so an absurd rate wraps instead of failing: 1431655765 * 4 is
    // stored as 1431655764.
    put32(b, f.rate * align);
    put16(b, align);
    put16(b, f.bits);
    put_tag(b, "data");
    put32(b, data_size);
    return b;
}
// The honest header: a RIFF size counts everything after its own field, which is the 44 header
// bytes less the first 8, plus the data.
Bytes wav_header(const Fmt &f, uint32_t data_size) {
    return wav_header(f, data_size, 36 + data_size);
}

// The marked sine as interleaved 16-bit PCM, the same on every channel.
Bytes tone_pcm16(long long frames, int channels, int rate) {
    // The silent quarter is a quarter of the frames asked for here, so a file meant to play short
    // must ask for its short length, not the one its header claims.
    Bytes b;
    b.reserve(static_cast<size_t>(frames * channels * 2));
    for (long long n = 0; n < frames; ++n) {
        const auto s = static_cast<int16_t>(std::lround(tone_at(n, frames, rate) * 32767.0));
        // The cast keeps the two's complement bits of a negative sample, which put16 then splits
        // into bytes.
        for (int c = 0; c < channels; ++c) put16(b, static_cast<uint16_t>(s));
    }
    return b;
}

// Frames from marked_frames on keep the 0.0 the vector starts with, and the silent quarter is
// taken from marked_frames rather than from the whole length.
std::vector<float> tone_float(long long frames, int channels, int rate, long long marked_frames) {
    std::vector<float> v(static_cast<size_t>(frames * channels), 0.0f);
    for (long long n = 0; n < std::min(frames, marked_frames); ++n)
        for (int c = 0; c < channels; ++c)
            v[static_cast<size_t>(n * channels + c)] =
                static_cast<float>(tone_at(n, marked_frames, rate));
    return v;
}

// Writes interleaved floats through libsndfile in the given format and
// returns the frame count libsndfile reads back.
long long write_sndfile(const std::string &path, int format, int channels, int rate,
                        const std::vector<float> &samples) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) fail("libsndfile refuses to write " + path + ": " + sf_strerror(nullptr));
    // Keep out-of-range and non-finite floats as they are: those files exist.
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // A frame is one sample for each channel: 44100 floats in stereo are 22050 frames.
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    if (sf_writef_float(f, samples.data(), frames) != frames) fail("short write to " + path);
    // Closing comes before the read-back because libsndfile completes the header and any last
    // codec block only then.
    sf_close(f);

    // Reading back gives the count a reader will see, which for a block codec can exceed the count
    // written.
    SF_INFO back{};
    SNDFILE *r = sf_open(path.c_str(), SFM_READ, &back);
    if (!r) fail("libsndfile cannot read back " + path);
    sf_close(r);
    if (back.channels != channels || back.samplerate != rate) fail("read back differs: " + path);
    return back.frames;
}

// The target is stored as text and need not exist, which is what allows a link to nothing and the
// first half of a loop.
void symlink_or_fail(const std::string &target, const std::string &path) {
    if (symlink(target.c_str(), path.c_str()) != 0)
        fail("symlink " + path + ": " + strerror(errno));
}

}  // namespace

// The phase runs from frame 0, not from the edge. For 22050 frames at 44.1 kHz the sound begins at
// frame 5512, 12 frames into a 100-frame cycle, so it starts at about 0.34 at once and the edge is
// sharp enough for the test's onset search.
double tone_at(long long n, long long frames, int rate) {
    if (n < frames / 4) return 0.0;
    return kToneAmp * std::sin(2.0 * M_PI * kToneHz * static_cast<double>(n) / rate);
}

// The order of the table follows the order of the calls below. A name serves as file stem and as
// test name, so it must be unique and hold only letters, digits and underscores, as GoogleTest
// demands.
std::vector<Case> build(const std::string &dir) {
    std::vector<Case> cases;
    auto path = [&](const std::string &name) { return dir + "/" + name + ".wav"; };
    // The pointer returned by this and by plays points into the vector, and the next push_back may
    // move it. Set extra fields at once and do not keep it.
    auto refused = [&](const std::string &name, const std::string &what, int code) {
        Case c;
        c.name = name;
        c.what = what;
        c.code = code;
        cases.push_back(c);
        return &cases.back();
    };
    // Leaves code at 0, the mark of a playable case. The caller adds level or marked_frames where
    // the signal needs them.
    auto plays = [&](const std::string &name, const std::string &what, int channels, int rate,
                     long long frames, Signal signal = Signal::Tone) {
        Case c;
        c.name = name;
        c.what = what;
        c.channels = channels;
        c.rate = rate;
        c.frames = frames;
        c.signal = signal;
        cases.push_back(c);
        return &cases.back();
    };

    const Fmt stereo16;
    const long long half = 22050;  // 0.5 s at 44.1 kHz
    // The well-formed reference that other cases cut or overwrite: 44 header bytes and 22050 * 4 =
    // 88200 bytes of sound.
    const Bytes good = [&] {
        Bytes b = wav_header(stereo16, half * 4);
        Bytes pcm = tone_pcm16(half, 2, 44100);
        b.insert(b.end(), pcm.begin(), pcm.end());
        return b;
    }();

    // Files the library must refuse, with the code of its error contract.
    write_bytes(path("empty"), {});
    refused("empty", "an empty file", 22);

    write_bytes(path("header_only"), wav_header(stereo16, 0));
    refused("header_only", "a complete header and no frames", 22);

    // The format chunk's body spans bytes 20 to 35, so 30 bytes keep the tag, channels and rate
    // but only half of the byte rate.
    write_bytes(path("header_cut"), Bytes(good.begin(), good.begin() + 30));
    refused("header_cut", "the header cut short inside the format chunk", 22);

    {
        // The fixed seed, with a generator whose sequence the C++ standard defines, gives the same
        // bytes on every run.
        std::mt19937 rng(8);
        Bytes b(64 * 1024);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        write_bytes(path("random_bytes"), b);
        refused("random_bytes", "64 KiB of random bytes", 25);
    }
    {
        const std::string text =
            "This is not a sound file.\nIt is a text file that happens to be named .wav.\n";
        write_bytes(path("text"), Bytes(text.begin(), text.end()));
        refused("text", "a text file named .wav", 25);
    }
    {
        // Real sound follows the header, so the channel count is the reason for the refusal, not a
        // lack of data.
        Bytes b = wav_header(Fmt{1, 0, 44100, 16}, half * 4);
        Bytes pcm = tone_pcm16(half, 2, 44100);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("zero_channels"), b);
        refused("zero_channels", "a header with zero channels", 25);
    }
    {
        Bytes b = wav_header(Fmt{1, 2, 0, 16}, half * 4);
        Bytes pcm = tone_pcm16(half, 2, 44100);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("rate_zero"), b);
        refused("rate_zero", "a sample rate of 0 Hz", 25);
    }

    if (mkdir(path("directory").c_str(), 0755) != 0) fail("mkdir");
    refused("directory", "a directory in place of the file", 19);

    symlink_or_fail(dir + "/no-such-file.wav", path("dangling_symlink"));
    refused("dangling_symlink", "a symbolic link to nothing", 23);

    // Only the first link is a case; the second exists to close the loop.
    symlink_or_fail(path("symlink_loop_b"), path("symlink_loop"));
    symlink_or_fail(path("symlink_loop"), path("symlink_loop_b"));
    refused("symlink_loop", "two symbolic links pointing at each other", 19);

    if (mkfifo(path("fifo").c_str(), 0644) != 0) fail("mkfifo");
    // Opening a FIFO to read can block until a writer appears. The flag tells the test to wait
    // five seconds, then open the other end and report the hang.
    refused("fifo", "a named pipe with no writer (not a regular file)", 19)->kill_fifo = true;

    symlink_or_fail("/dev/zero", path("dev_zero"));
    refused("dev_zero", "a link to /dev/zero (a device, endless zero bytes)", 19);

    // Files that lie or are odd but hold sound: they play as far as they go.
    {
        Bytes b = wav_header(stereo16, half * 4);
        const long long kept = 13230;  // 0.3 s of the 0.5 s the header claims
        // The tone is built for 13230 frames, so its silent quarter is 3307 frames and the loop
        // measured is the shortened one.
        Bytes pcm = tone_pcm16(kept, 2, 44100);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("data_cut"), b);
        plays("data_cut", "the data cut short (0.3 s of the 0.5 s the header claims)", 2, 44100,
              kept);

        // Three bytes are one whole sample and half of the next, short of a 4-byte frame, so the
        // expected length stays at kept.
        b.push_back(0x12);  // half a sample more
        b.push_back(0x34);
        b.push_back(0x56);
        write_bytes(path("data_cut_midframe"), b);
        plays("data_cut_midframe", "the data cut inside a frame", 2, 44100, kept);
    }
    {
        Bytes b = good;
        const Bytes h = wav_header(stereo16, 0xFFFFFF00u, 0xFFFFFFF0u);
        // Only the first 44 bytes change; the sound behind them stays, and the expected length is
        // what the file really holds.
        std::copy(h.begin(), h.end(), b.begin());
        write_bytes(path("huge_chunk"), b);
        plays("huge_chunk", "RIFF and data chunk sizes claiming 4 GB", 2, 44100, half);

        const Bytes h2 = wav_header(stereo16, half * 4, 0x7FFFFFF0u);
        // Replaces the whole header again, so the false data size of the case before is gone and
        // only the RIFF size is wrong.
        std::copy(h2.begin(), h2.end(), b.begin());
        write_bytes(path("huge_riff"), b);
        plays("huge_riff", "a RIFF size claiming 2 GB over a right data chunk", 2, 44100, half);
    }
    {
        // A JUNK chunk before the format and a LIST chunk after the data.
        Bytes b;
        Bytes body;
        put_tag(body, "WAVE");
        put_tag(body, "JUNK");
        put32(body, 28);
        body.insert(body.end(), 28, 0);
        Bytes h = wav_header(stereo16, half * 4);
        // Skips "RIFF", its size and "WAVE", 12 bytes, and keeps the format chunk and the data
        // chunk's header.
        body.insert(body.end(), h.begin() + 12, h.end());
        Bytes pcm = tone_pcm16(half, 2, 44100);
        body.insert(body.end(), pcm.begin(), pcm.end());
        put_tag(body, "LIST");
        // Four bytes each for "INFO", "ICMT" and the zero length of an empty comment.
        put32(body, 12);
        put_tag(body, "INFO");
        put_tag(body, "ICMT");
        put32(body, 0);
        put_tag(b, "RIFF");
        // The body is gathered first because this size must cover all of it, "WAVE" included.
        put32(b, static_cast<uint32_t>(body.size()));
        b.insert(b.end(), body.begin(), body.end());
        write_bytes(path("extra_chunks"), b);
        plays("extra_chunks", "JUNK before the format, LIST after the data", 2, 44100, half);
    }
    {
        // Files may say any rate; past 768 kHz the library refuses them as a
        // format it does not take (reading them would outrun the streaming thread).
        const int rate = 10'000'000;
        const long long frames = rate / 5;  // 0.2 s
        Bytes b = wav_header(Fmt{1, 1, static_cast<uint32_t>(rate), 16}, frames * 2);
        Bytes pcm = tone_pcm16(frames, 1, rate);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("rate_10mhz"), b);
        refused("rate_10mhz", "mono at a sample rate of 10 MHz", 25);

        // Found by the fuzzer: 1.43 GHz over 53 frames hung the stream's refill,
        // which wrapped the loop some 30,000 times per frame played.
        Bytes h = wav_header(Fmt{1, 2, 1431655765u, 16}, 16000);
        // 259 - 44 leaves 215 bytes, which is 53 whole frames and 3 bytes over, while the header
        // claims 16000 bytes, or 4000 frames.
        h.resize(259, 0);
        write_bytes(path("rate_1ghz_short"), h);
        refused("rate_1ghz_short", "53 frames at 1.43 GHz, the data chunk claiming more", 25);
    }
    {
        // The highest rate taken, in a short loop.
        const int rate = 768000;
        const long long frames = rate / 5;
        Bytes b = wav_header(Fmt{1, 1, static_cast<uint32_t>(rate), 16}, frames * 2);
        Bytes pcm = tone_pcm16(frames, 1, rate);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("rate_768k"), b);
        plays("rate_768k", "mono at 768 kHz", 1, rate, frames);
    }

    struct Encoded {
        const char *name;
        const char *what;
        int format;
        int channels;
        int rate;
        long long frames;
    };
    // The tests open wavex.wav as their known good file and mono.wav as the good loop in the mix
    // with non-finite samples, so keep those two names.
    const Encoded encoded[] = {
        {"pcm_u8", "8-bit unsigned PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 44100, half},
        {"pcm_24", "24-bit PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 44100, half},
        {"pcm_32", "32-bit integer PCM", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, 44100, half},
        {"float", "32-bit float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, half},
        {"double", "64-bit float", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 44100, half},
        {"ulaw", "mu-law", SF_FORMAT_WAV | SF_FORMAT_ULAW, 2, 44100, half},
        {"alaw", "A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 2, 44100, half},
        {"ima_adpcm", "IMA ADPCM", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 2, 44100, half},
        {"ms_adpcm", "MS ADPCM", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 2, 44100, half},
        {"wavex", "WAVE_FORMAT_EXTENSIBLE, 16-bit stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2,
         44100, half},
        {"mono", "mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, half},
        {"six_channels", "six channels (WAVE_FORMAT_EXTENSIBLE)",
         SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, 44100, half},
        {"rate_8k", "8 kHz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 4000},
        {"rate_192k", "192 kHz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 192000, 96000},
        {"aiff_named_wav", "an AIFF file named .wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100,
         half},
        {"flac_named_wav", "a FLAC file named .wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
         half},
    };
    for (const Encoded &e : encoded) {
        const auto samples = tone_float(e.frames, e.channels, e.rate, e.frames);
        const long long back = write_sndfile(path(e.name), e.format, e.channels, e.rate, samples);
        // Block codecs pad the last block with silence; the file then says so.
        if (back < e.frames || back > e.frames + 2048)
            fail(std::string("frame count of ") + e.name);
        // The table takes the length read back, padding included, since that is the loop the
        // library will play.
        plays(e.name, e.what, e.channels, e.rate, back);
    }

    {
        Bytes b = wav_header(stereo16, 4);
        // 8192 / 32768 = 0.25, the level set on the case below.
        put16(b, 8192);  // 0.25 of full scale on both sides
        put16(b, 8192);
        write_bytes(path("one_frame"), b);
        plays("one_frame", "a loop of one frame", 2, 44100, 1, Signal::Constant)->level = 0.25;

        // The same at the highest rate taken: 768,000 wraps a second.
        Bytes fast = wav_header(Fmt{1, 2, 768000, 16}, 4);
        put16(fast, 8192);
        put16(fast, 8192);
        write_bytes(path("one_frame_768k"), fast);
        plays("one_frame_768k", "a loop of one frame at 768 kHz", 2, 768000, 1, Signal::Constant)
            ->level = 0.25;
    }
    {
        // An hour at 44.1 kHz, 16-bit stereo: the marked sine in its first half
        // second, then silence left as a hole in the file so it costs no disk.
        const long long frames = 3600LL * 44100;
        // 158,760,000 frames * 4 = 635,040,000 bytes, which still fits the 32-bit size field.
        Bytes b = wav_header(stereo16, static_cast<uint32_t>(frames * 4));
        Bytes pcm = tone_pcm16(half, 2, 44100);
        b.insert(b.end(), pcm.begin(), pcm.end());
        write_bytes(path("one_hour"), b);
        // Growing a file this way makes the added part read as zeros, which are silence in 16-bit
        // PCM.
        if (truncate(path("one_hour").c_str(), static_cast<off_t>(44 + frames * 4)) != 0)
            fail("truncate");
        Case *c = plays("one_hour", "an hour long", 2, 44100, frames, Signal::ToneHead);
        c->marked_frames = half;
    }
    {
        auto samples = tone_float(half, 2, 44100, half);
        const float inf = std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < samples.size(); i += 97) samples[i] = std::nanf("");
        // Both strides are odd, so the bad values fall on both channels. Index 31 gets plus
        // infinity, 242 minus infinity, and so on in turn.
        for (size_t i = 31; i < samples.size(); i += 211) samples[i] = (i & 1) ? inf : -inf;
        write_sndfile(path("float_nan_inf"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, samples);
        plays("float_nan_inf", "float samples holding NaN and infinities", 2, 44100, half,
              Signal::Garbage);

        samples = tone_float(half, 2, 44100, half);
        // The tone peaks at 0.5, so the larger factor gives 1.5e38, still a finite float: this
        // case tests range alone.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] *= (i % 5 == 0) ? 3.0e38f : 1.0e6f;
        write_sndfile(path("float_overrange"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, samples);
        plays("float_overrange", "float samples far above full scale", 2, 44100, half,
              Signal::Garbage);
    }
    return cases;
}

}  // namespace corpus
