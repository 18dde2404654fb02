// output_wav.cpp - the non-real-time file output: each FMOD_System_Update
// mixes one block on the API thread and appends it to a 32-bit float stereo
// WAV file; the sizes in the header are made right at close.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "output.h"

namespace fmodex {

namespace {

void put32(unsigned char *p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
    p[2] = (v >> 16) & 0xff;
    p[3] = (v >> 24) & 0xff;
}
void put16(unsigned char *p, uint16_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}

constexpr int kHeaderBytes = 44;

// RIFF/WAVE with a 16-byte format chunk, format 3 (IEEE float), 2 channels, 32 bits.
void make_header(unsigned char *h, int rate, uint64_t data_bytes) {
    uint32_t data = data_bytes > 0xffffffffull - kHeaderBytes ? 0xffffffffu - kHeaderBytes
                                                              : uint32_t(data_bytes);
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 3);
    put16(h + 22, 2);
    put32(h + 24, uint32_t(rate));
    put32(h + 28, uint32_t(rate) * 8);
    put16(h + 32, 8);
    put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
}

class WavOutput final : public Output {
public:
    FMOD_RESULT open(void *extradriverdata, int *rate) override {
        const char *path = static_cast<const char *>(extradriverdata);
        if (!path || !*path) return FMOD_ERR_INVALID_PARAM;
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) return FMOD_ERR_OUTPUT_INIT;
        rate_ = *rate;
        unsigned char h[kHeaderBytes];
        make_header(h, rate_, 0);
        if (::write(fd_, h, kHeaderBytes) != kHeaderBytes) return FMOD_ERR_OUTPUT_INIT;
        return FMOD_OK;
    }
    FMOD_RESULT start(MixFace mix) override {
        mixer_ = mix;
        block_.reset(new float[size_t(mix.block()) * 2]);
        if (mix.window()) again_.reset(new float[size_t(mix.window()) * 2]);
        return FMOD_OK;
    }
    bool realtime() const override { return false; }
    void ask_window(int frames) override { window_ = frames; }
    int window_frames(int) const override { return window_; }

    // API thread: the window mixed again, written over the file's frames.
    FMOD_RESULT rewrite(uint64_t from, uint64_t *start, int *frames) override {
        *start = from;
        *frames = 0;
        if (!mixer_.window()) return FMOD_ERR_PLUGIN_MISSING;
        const int n = mixer_.rewrite(from, again_.get(), mixer_.window(), start);
        const uint64_t at = *start * 2 * sizeof(float);
        size_t bytes = size_t(n) * 2 * sizeof(float);
        if (at + bytes > written_) bytes = at < written_ ? size_t(written_ - at) : 0;
        const char *p = reinterpret_cast<const char *>(again_.get());
        for (size_t done = 0; done < bytes;) {
            const ssize_t w =
                ::pwrite(fd_, p + done, bytes - done, off_t(kHeaderBytes + at + done));
            if (w <= 0) break;
            done += size_t(w);
        }
        mixer_.delivered();
        *frames = n;
        return FMOD_OK;
    }

    // API thread: this output's mixing thread.
    void update() override {
        mixer_.mix(block_.get());
        size_t bytes = size_t(mixer_.block()) * 2 * sizeof(float);
        const char *p = reinterpret_cast<const char *>(block_.get());
        while (bytes > 0) {
            ssize_t n = ::write(fd_, p, bytes);
            if (n <= 0) break;  // disk full: the render is short, the system carries on
            p += n;
            bytes -= size_t(n);
            written_ += uint64_t(n);
        }
        mixer_.delivered();
    }
    void stop() override {
        if (fd_ < 0) return;
        unsigned char h[kHeaderBytes];
        make_header(h, rate_, written_);
        (void)!pwrite(fd_, h, kHeaderBytes, 0);
        ::close(fd_);
        fd_ = -1;
    }
    ~WavOutput() override { stop(); }

private:
    int fd_ = -1;
    int rate_ = 0;
    uint64_t written_ = 0;  // bytes of sample data
    MixFace mixer_;
    std::unique_ptr<float[]> block_;
    int window_ = 0;                  // frames kept for rewrite(), as asked
    std::unique_ptr<float[]> again_;  // the window mixed again
};

}  // namespace

std::unique_ptr<Output> make_wav_output() {
    return std::make_unique<WavOutput>();
}

}  // namespace fmodex
