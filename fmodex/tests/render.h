// render.h - helpers for the library's tests: temporary directories, sound
// files made on the spot, a bounded wait, and a system on the file output
// whose render is read back with libsndfile.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmod.h"
#include "fmodex_ext.h"
#include "open_system.h"
#include "stereo_file.h"

namespace fmodex_test {

// A directory of its own under $TMPDIR (or /tmp without it), removed with its
// contents afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = std::filesystem::temp_directory_path() / "fmodex-test-XXXXXX";
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + tmpl);
        path_ = tmpl;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Polls `cond` every `poll_ms` until it holds, for up to `seconds`; whether
// it came to hold (looked at once more at the end).
template <typename Cond>
bool wait_until(double seconds, Cond cond, int poll_ms = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return cond();
}

// Writes `frames` frames of `channels` channels: sample(frame, channel) in [-1, 1].
inline void write_sound(const std::string &path, int rate, int channels, long frames, int format,
                        const std::function<float(long, int)> &sample) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> buf(size_t(channels) * 4096);
    for (long at = 0; at < frames;) {
        long n = std::min<long>(4096, frames - at);
        for (long i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) buf[size_t(i * channels + c)] = sample(at + i, c);
        sf_writef_float(f, buf.data(), n);
        at += n;
    }
    sf_close(f);
}

// A stereo float file whose every frame is distinct: left counts up, right down,
// so a dropped, repeated or shifted frame shows.
inline void write_counter(const std::string &path, int rate, long frames) {
    write_sound(path, rate, 2, frames, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [frames](long i, int c) {
        float v = float(i + 1) / float(frames + 1);
        return c == 0 ? v : -v;
    });
}

using Rendered = StereoFile;

// A stereo file read whole; a file that cannot be read fails the test.
inline Rendered read_wav(const std::string &path) {
    Rendered r = read_stereo_file(path);
    EXPECT_EQ(r.error, "");
    return r;
}

// A system on the file output, initialised; render() runs updates and reads
// the file back after closing.
class FileSystem {
public:
    // `window`: frames kept to mix again (0, none).
    FileSystem(const std::string &out, int rate = 48000, int block = 256, int channels = 36,
               int window = 0)
        : out_(out), block_(block) {
        const OpenedSystem opened =
            open_system(FMOD_OUTPUTTYPE_WAVWRITER_NRT, rate, block, channels, out_.c_str(), window);
        sys = opened.sys;
        EXPECT_EQ(opened.result, FMOD_OK) << opened.failed;
    }
    ~FileSystem() { close(); }
    void close() {
        if (sys) FMOD_System_Close(sys);
        sys = nullptr;
    }
    FMOD_SOUND *stream(const std::string &path, FMOD_MODE mode = 0x2A) {
        FMOD_SOUND *s = nullptr;
        EXPECT_EQ(FMOD_System_CreateStream(sys, path.c_str(), mode, nullptr, &s), FMOD_OK) << path;
        return s;
    }
    FMOD_CHANNEL *play(FMOD_SOUND *s) {
        FMOD_CHANNEL *c = nullptr;
        EXPECT_EQ(FMOD_System_PlaySound(sys, FMOD_CHANNEL_FREE, s, 0, &c), FMOD_OK);
        return c;
    }
    // Mixes at least `frames` frames (whole blocks).
    void run(long frames) {
        for (long done = 0; done < frames; done += block_) FMOD_System_Update(sys);
    }
    Rendered finish() {
        close();
        return read_wav(out_);
    }

    FMOD_SYSTEM *sys = nullptr;

private:
    std::string out_;
    int block_;
};

}  // namespace fmodex_test
