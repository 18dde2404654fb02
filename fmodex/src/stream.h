// stream.h - a looping disk stream: its file, and the ring of stereo frames
// between the thread that reads the file and the mixer.
//
// Who owns what:
//   the API thread         opens the stream (open_stream_file, make_stream:
//                          the System, which picks the ring's rate) and
//                          fills the prefill.
//   the producer           the ring's producer end and every field marked
//                          "Producer side": the API thread at open, then a
//                          reader of the pool (streamer.cpp) for a real-time
//                          system, one at a time, or the API thread itself
//                          for the file output.  Whoever is done with a
//                          refill hands the end on (release_producer).
//   the mixing thread      the ring's consumer end (mixer.cpp).
//   the reader pool's lock `claimed`, `orphaned`, `read_since_ns`.
#pragma once

#include <sndfile.h>
#include <soxr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "clock.h"
#include "fmod.h"
#include "spsc.h"

namespace fmodex {

// Per stream, at the ring's rate (times its rate / the mix rate when
// faster): 0.74 s at 44.1 kHz, refilled from half full, so that the
// streaming side wakes about ten times a second for 36 loops and a stalled
// read leaves the others a third of a second or more.
constexpr size_t kRingFrames = 32768;
constexpr size_t kPrefillFrames = 1024;  // read at CreateStream
constexpr size_t kLowFrames = 4096;      // a ring holding less is served first
constexpr int kReadChunk = 1024;         // file frames per read

// A stream's file as libsndfile reads it: one descriptor and a buffer, so
// that its many small header reads and the 4 KB chunk reads cost few system
// calls.  The buffer is 32 KB for a file that answers at once and grows, up
// to 128 KB, for one whose reads take long (a network share): a read then
// brings more audio for what it costs.  Producer side (the API thread, or the
// opening thread, while opening).
struct FileIo {
    static constexpr size_t kMinBuffer = 32768, kMaxBuffer = 131072;  // bytes

    int fd = -1;
    sf_count_t size = 0;                 // bytes, when opened
    sf_count_t pos = 0;                  // libsndfile's position, bytes
    sf_count_t buf_at = 0, buf_len = 0;  // file offset and length of `buf`, bytes
    std::unique_ptr<unsigned char[]> buf;
    size_t buf_cap = 0;  // bytes
    // A read inside the size the file had when opened failed or came back
    // empty (an I/O error, or the file was cut short since): what libsndfile
    // got of it is not the file's end.  Cleared by the stream that retries.
    bool failed = false;
    long long read_ns = 0;  // the time a read takes, a running mean (0: none yet)

    ~FileIo();
    bool allocate();  // false when memory runs out
    sf_count_t read_at(void *dst, sf_count_t n, sf_count_t at);
    void forget_buffer() { buf_len = 0; }

private:
    void fit_buffer();
};

struct Stream {
    SNDFILE *file = nullptr;
    FileIo *io = nullptr;  // owned; outlives `file`
    SF_INFO info{};
    bool loop = false;
    // Hz, fixed at open: the rate of the ring's frames.  The file's, when the
    // mixer's rate group of that rate resamples it with the others of its
    // rate (or when it is the mix rate); else the mix rate, resampled here by
    // `resampler`.
    int ring_rate = 0;
    // Stereo frames at ring_rate (producer: streaming side).  A 16-bit stereo file that needs no
    // resampler here keeps its samples as they are, in `ring16` (half the
    // memory, and no conversion pass: the mixer scales them as it sums);
    // every other file goes through `ring` as float.  Only one is allocated.
    bool pcm16 = false;  // fixed at open
    FrameRing ring;
    FrameRing16 ring16;

    // Producer side only.
    std::unique_ptr<float[]> raw;             // kReadChunk frames x file channels
    std::unique_ptr<short[]> raw16;           // the same for 16-bit files, read as integers
    std::unique_ptr<float[]> pending;         // stereo at the file's rate, not yet in the ring
    size_t pending_len = 0, pending_pos = 0;  // frames
    std::unique_ptr<float[]> converted;       // resampler output, stereo
    size_t converted_cap = 0;                 // frames
    soxr_t resampler = nullptr;               // null when the file has the mix rate
    std::unique_ptr<float[]> whole;           // a looping file of at most kReadChunk frames, all of
    size_t whole_len = 0, whole_pos = 0;      //   it as stereo: its wraps cost no read (frames)
    bool file_done = false;                   // no more frames from the file (not looping)
    bool flushed = false;                     // resampler drained after file_done

    // A failed read is tried again after a pause that doubles from 10 ms to
    // 640 ms while reads keep failing, from the frame where it failed, so a
    // loop whose file comes back comes back in its place.
    static constexpr long long kFirstRetryNs = 10000000, kLastRetryNs = 640000000;
    sf_count_t file_frame = 0;  // producer: the file's frame libsndfile reads next
    long long retry_ns = 0;     // producer: the pause before the next try, 0 while reads succeed
    // When a failed read may be tried again (monotonic ns), 0 while reads
    // succeed.  Written by the producer; the streaming thread reads it.
    std::atomic<long long> retry_at_ns{0};

    std::atomic<bool> finished{false};  // producer: nothing more will ever enter the ring
    // A looping stream's length in ring frames (rounded when the ring is
    // resampled here), 0 when it does not loop.  Fixed at open.
    size_t loop_ring_frames = 0;

    // Real-time systems, under the reader pool's lock.
    bool claimed = false;         // queued or being read: one reader at a time
    bool orphaned = false;        // its system closed while it was read: the reader frees it
    long long read_since_ns = 0;  // when the current refill began, 0 none

    ~Stream();
    size_t bytes() const;
    // Producer.  Frames that fit in the ring now.
    size_t writable() const { return pcm16 ? ring16.writable() : ring.writable(); }
    // Producer.  True when the ring has room for half of itself and the file
    // has more to give: refills come in batches of half a ring.
    // A stream whose last read failed wants none before its retry is due.
    bool wants_refill() const {
        if (finished.load(std::memory_order_relaxed) || writable() < capacity() / 2) return false;
        const long long retry_at = retry_at_ns.load(std::memory_order_relaxed);
        return retry_at == 0 || monotonic_ns() >= retry_at;
    }
    size_t capacity() const { return pcm16 ? ring16.capacity() : ring.capacity(); }
    // Producer.  Tops the ring up, at most `max_frames` new frames; returns frames added.
    size_t refill(size_t max_frames);
    // Producer, done with a refill: the next may come from another thread.
    void release_producer() noexcept {
        ring.release_producer();
        ring16.release_producer();
    }
    // Consumer.  Asks the caches for ring frames about to be read (see StereoRing::prefetch).
    void prefetch(size_t ahead, size_t frames) const noexcept {
        if (pcm16)
            ring16.prefetch(ahead, frames);
        else
            ring.prefetch(ahead, frames);
    }
    // Consumer.  Drops up to `frames` frames of the ring; returns how many went.
    size_t skip(size_t frames) { return pcm16 ? ring16.skip(frames) : ring.skip(frames); }
    // Mixing thread, handing the mix to another thread (see Mixer::hand_over).
    void release_consumer() noexcept {
        ring.release_consumer();
        ring16.release_consumer();
    }
    // At open.  Keeps a looping file of at most kReadChunk frames in `whole`;
    // false when it cannot be read or memory runs out.
    bool keep_whole();

private:
    template <typename Read>
    sf_count_t read_looping(Read read);
    bool resume_after_failure();
    void read_failed();
    sf_count_t read_file(float *direct, size_t max);
    size_t read_pcm16(int16_t *out, size_t max);
    size_t read_stereo(float *out, size_t max);
};

// A file opened and its header read, or why not (open_stream_file); it
// closes the file unless make_stream took it.
struct StreamFile {
    FMOD_RESULT result = FMOD_OK;
    SNDFILE *file = nullptr;
    std::unique_ptr<FileIo> io;
    SF_INFO info{};

    StreamFile() = default;
    explicit StreamFile(FMOD_RESULT r) : result(r) {}
    StreamFile(StreamFile &&o) noexcept { *this = std::move(o); }
    StreamFile &operator=(StreamFile &&o) noexcept {
        if (this == &o) return *this;
        if (file) sf_close(file);
        result = o.result;
        file = std::exchange(o.file, nullptr);
        io = std::move(o.io);
        info = o.info;
        return *this;
    }
    StreamFile(const StreamFile &) = delete;
    StreamFile &operator=(const StreamFile &) = delete;
    ~StreamFile() {
        if (file) sf_close(file);  // before io, which it reads through
    }
    int rate() const { return info.samplerate; }  // Hz
};

// A file that gives no answer for this long while it is opened is not
// waited for: its open fails as an unreadable file's does (10 s).
constexpr long long kOpenDeadlineNs = 10000000000LL;

// API thread.  Opens `path` and reads its header; FMOD_OK and *out, or an
// error code.  The file is opened on a thread of its own, given
// kOpenDeadlineNs; one that does not answer in time is left to that thread.
FMOD_RESULT open_stream_file(const char *path, StreamFile *out);

// API thread.  The stream of `file` for a mix at `mix_rate`, its ring
// holding frames at `ring_rate` (the file's rate, or the mix rate: then it
// is resampled here); FMOD_OK and *out, or an error code.
FMOD_RESULT make_stream(StreamFile file, FMOD_MODE mode, int mix_rate, int ring_rate,
                        std::unique_ptr<Stream> *out);

// API thread.  A resampler from `in_rate` to `out_rate`, stereo float, at the
// library's one quality; null when soxr refuses.
soxr_t make_resampler(double in_rate, double out_rate);

}  // namespace fmodex
