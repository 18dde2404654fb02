// stream.cpp - looping disk streams: opening a file, and filling its ring with
// stereo frames (channel mixdown included) at the ring's rate: the file's,
// for a rate group of the mixer, or the mix rate, resampled here.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "stream.h"

namespace fmodex {

namespace {

// True when the file starts like a container libsndfile knows, so that a
// failure to open it means it is cut short rather than not audio at all.
bool looks_like_audio(FileIo &io) {
    char magic[4] = {};
    if (io.read_at(magic, 4, 0) != 4) return false;
    static const char *kinds[] = {"RIFF", "RIFX", "RF64", "FORM", ".snd", "fLaC", "OggS", "caff"};
    for (const char *k : kinds)
        if (std::memcmp(magic, k, 4) == 0) return true;
    return false;
}

// True when a RIFF/WAVE file holds its chunk headers up to the start of its
// data chunk: a header libsndfile then refuses (no channels, a rate of 0) is
// bad, not cut short.
bool riff_reaches_data(FileIo &io) {
    unsigned char h[12];
    if (io.read_at(h, 12, 0) != 12 || std::memcmp(h, "RIFF", 4) != 0 ||
        std::memcmp(h + 8, "WAVE", 4) != 0)
        return false;
    sf_count_t at = 12;
    for (int chunk = 0; chunk < 64; ++chunk) {
        unsigned char c[8];
        if (io.read_at(c, 8, at) != 8) return false;
        if (std::memcmp(c, "data", 4) == 0) return true;
        const uint32_t size = c[4] | c[5] << 8 | c[6] << 16 | uint32_t(c[7]) << 24;
        at += 8 + sf_count_t(size) + (size & 1);
    }
    return false;
}

sf_count_t io_length(void *u) {
    return static_cast<FileIo *>(u)->size;
}
sf_count_t io_tell(void *u) {
    return static_cast<FileIo *>(u)->pos;
}
sf_count_t io_write(const void *, sf_count_t, void *) {
    return 0;
}
sf_count_t io_seek(sf_count_t offset, int whence, void *u) {
    FileIo *io = static_cast<FileIo *>(u);
    sf_count_t to = whence == SEEK_SET   ? offset
                    : whence == SEEK_CUR ? io->pos + offset
                                         : io->size + offset;
    if (to < 0) return -1;
    io->pos = to;
    return to;
}
sf_count_t io_read(void *dst, sf_count_t n, void *u) {
    FileIo *io = static_cast<FileIo *>(u);
    const sf_count_t got = io->read_at(dst, n, io->pos);
    io->pos += got;
    return got;
}

FMOD_RESULT open_error(int sf_err, bool audio_magic, bool header_whole) {
    switch (sf_err) {
    case SF_ERR_SYSTEM: return FMOD_ERR_FILE_BAD;
    case SF_ERR_UNSUPPORTED_ENCODING: return FMOD_ERR_FORMAT;
    default: return audio_magic && !header_whole ? FMOD_ERR_FILE_EOF : FMOD_ERR_FORMAT;
    }
}

}  // namespace

FileIo::~FileIo() {
    if (fd >= 0) close(fd);
}

bool FileIo::allocate() {
    buf.reset(new (std::nothrow) unsigned char[kMinBuffer]);
    buf_cap = buf ? kMinBuffer : 0;
    return buf != nullptr;
}

// Before the buffer is read into again: a read of 32 KB for each 5 ms a read
// takes, so that a slow file is read in fewer, larger reads; kept when
// memory for another size runs out.
void FileIo::fit_buffer() {
    const long long per = 5000000;  // ns of read time per kMinBuffer
    const size_t want = std::clamp(size_t(kMinBuffer * size_t(std::max(1LL, read_ns / per))),
                                   kMinBuffer, kMaxBuffer);
    if (want == buf_cap || (want < buf_cap && want * 2 > buf_cap)) return;  // shrinks by halves
    std::unique_ptr<unsigned char[]> b(new (std::nothrow) unsigned char[want]);
    if (!b) return;
    buf = std::move(b);
    buf_cap = want;
    buf_len = 0;
}

// Serves from the buffer what it holds, refills it for short reads and
// reads long ones straight into `dst`.  Each read is timed; one that fails,
// or finds nothing inside the size the file had when opened, sets `failed`.
sf_count_t FileIo::read_at(void *dst, sf_count_t n, sf_count_t at) {
    auto *out = static_cast<unsigned char *>(dst);
    sf_count_t done = 0;
    auto timed_pread = [this](void *to, size_t len, sf_count_t where) {
        const long long t0 = monotonic_ns();
        const ssize_t r = pread(fd, to, len, off_t(where));
        const long long took = monotonic_ns() - t0;
        read_ns = read_ns ? (read_ns * 7 + took) / 8 : took;
        if (r < 0 || (r == 0 && where < size)) failed = true;
        return r;
    };
    while (done < n) {
        const sf_count_t where = at + done;
        if (where >= buf_at && where < buf_at + buf_len) {
            const sf_count_t k = std::min(n - done, buf_at + buf_len - where);
            std::memcpy(out + done, buf.get() + (where - buf_at), size_t(k));
            done += k;
            continue;
        }
        fit_buffer();
        if (n - done >= sf_count_t(buf_cap)) {
            const ssize_t r = timed_pread(out + done, size_t(n - done), where);
            if (r <= 0) break;
            done += r;
            continue;
        }
        const ssize_t r = timed_pread(buf.get(), buf_cap, where);
        if (r <= 0) break;
        buf_at = where;
        buf_len = r;
    }
    return done;
}

Stream::~Stream() {
    if (resampler) soxr_delete(resampler);
    if (file) sf_close(file);
    delete io;
}

size_t Stream::bytes() const {
    return sizeof(*this) + (io ? sizeof(*io) + io->buf_cap : 0) + ring.bytes() + ring16.bytes() +
           size_t(kReadChunk) * info.channels * sizeof(float) +
           (raw16 ? size_t(kReadChunk) * info.channels * sizeof(short) : 0) +
           size_t(kReadChunk) * 2 * sizeof(float) + converted_cap * 2 * sizeof(float) +
           whole_len * 2 * sizeof(float);
}

// Producer.  Reads up to `max` (at most kReadChunk) frames of the file, in
// its own channel layout, into `raw` or `raw16`, or straight into `direct`
// when that is stereo float already.  Returns the frames read.
sf_count_t Stream::read_file(float *direct, size_t max) {
    if (raw16) return sf_readf_short(file, raw16.get(), sf_count_t(max));
    float *v = direct ? direct : raw.get();
    sf_count_t n = sf_readf_float(file, v, sf_count_t(max));
    const int sub = info.format & SF_FORMAT_SUBMASK;
    if (n > 0 && (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE)) {
        // Float files can hold NaN, infinities and huge values: one of them
        // would poison every filter and the master compressor for good.
        // 0 for NaN, and +-64 (36 dB over full scale) at most.
        for (sf_count_t i = 0; i < n * info.channels; ++i)
            if (!(std::fabs(v[i]) <= 64.0f))
                v[i] = std::isnan(v[i]) ? 0.0f : std::copysign(64.0f, v[i]);
    }
    return n;
}

// Producer.  Reads the next piece of the file into `out` as stereo, wrapping
// to the first frame at the end when looping.  0 when the file has nothing
// more to give.
size_t Stream::read_stereo(float *out, size_t max) {
    if (file_done) return 0;
    max = std::min(max, size_t(kReadChunk));
    if (whole) {
        // Round and round the loop until `out` is full: one frame a call
        // made a one-frame loop at 768 kHz cost a call (and a resampler
        // pass) per frame, 768,000 a second.
        size_t done = 0;
        while (done < max) {
            const size_t n = std::min(max - done, whole_len - whole_pos);
            std::memcpy(out + 2 * done, whole.get() + 2 * whole_pos, n * 2 * sizeof(float));
            whole_pos = (whole_pos + n) % whole_len;
            done += n;
        }
        return done;
    }
    const int ch = info.channels;
    float *direct = (ch == 2 && !raw16) ? out : nullptr;
    const sf_count_t n = read_looping([&] { return read_file(direct, max); });
    if (n <= 0) return 0;
    if (direct) return size_t(n);
    if (raw16) {
        const short *in = raw16.get();
        const float k = 1.0f / 32768.0f;
        if (ch == 2) {
            for (sf_count_t i = 0; i < 2 * n; ++i) out[i] = float(in[i]) * k;
            return size_t(n);
        }
        // Other layouts go through the float buffer and the mixdown below.
        for (sf_count_t i = 0; i < n * ch; ++i) raw[size_t(i)] = float(in[i]) * k;
    }
    const float *in = raw.get();
    if (ch == 1) {
        for (sf_count_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = in[i];
    } else {
        // Even channels to the left, odd to the right, each side the mean of its own.
        const int nl = (ch + 1) / 2, nr = ch / 2;
        for (sf_count_t i = 0; i < n; ++i) {
            float l = 0, r = 0;
            for (int c = 0; c < ch; c += 2) l += in[i * ch + c];
            for (int c = 1; c < ch; c += 2) r += in[i * ch + c];
            out[2 * i] = l / nl;
            out[2 * i + 1] = r / nr;
        }
    }
    return size_t(n);
}

// Producer.  Reads the next frames of a 16-bit stereo file as they are,
// wrapping at the end when looping; 0 when the file has nothing more.
size_t Stream::read_pcm16(int16_t *out, size_t max) {
    const sf_count_t n = read_looping([&] { return sf_readf_short(file, out, sf_count_t(max)); });
    return n > 0 ? size_t(n) : 0;
}

// Producer.  One read of the file with `read` (frames, as libsndfile
// counts them), wrapping to the first frame at its end when looping.
// Returns the frames read; 0 when the file has nothing more to give
// (`file_done`) or when a read failed and is not to be tried again yet.  A
// failed read is not the file's end: whatever frames it gave count, and the
// next try starts from the frame after them.
template <typename Read>
sf_count_t Stream::read_looping(Read read) {
    if (file_done) return 0;
    if (retry_at_ns.load(std::memory_order_relaxed) != 0 && !resume_after_failure()) return 0;
    sf_count_t n = read();
    if (n <= 0 && !io->failed && loop) {  // the end: round again
        if (sf_seek(file, 0, SEEK_SET) == 0 && !io->failed) {
            file_frame = 0;
            n = read();
        }
    }
    n = std::max<sf_count_t>(n, 0);
    file_frame += n;
    if (io->failed) {
        read_failed();
        return n;
    }
    if (n == 0) file_done = true;
    retry_ns = 0;
    return n;
}

// Producer.  Notes a failed read: the next try waits, longer each time.
void Stream::read_failed() {
    retry_ns = retry_ns ? std::min(retry_ns * 2, kLastRetryNs) : kFirstRetryNs;
    retry_at_ns.store(monotonic_ns() + retry_ns, std::memory_order_relaxed);
}

// Producer, after a failed read.  False while the retry is not due, or when
// the file still fails; true once libsndfile stands again on the frame
// after the last one read (its own position, and a decoder's state, are
// not to be trusted after a read that failed under it).
bool Stream::resume_after_failure() {
    if (monotonic_ns() < retry_at_ns.load(std::memory_order_relaxed)) return false;
    io->failed = false;
    io->forget_buffer();  // what it held may be what the file held before
    if (sf_seek(file, file_frame, SEEK_SET) != file_frame || io->failed) {
        io->failed = false;
        read_failed();
        return false;
    }
    retry_at_ns.store(0, std::memory_order_relaxed);
    return true;
}

// A short loop read from disk would cost a seek and a read per wrap: a
// one-frame loop at 768 kHz, 768,000 of them a second.
bool Stream::keep_whole() {
    std::unique_ptr<float[]> all(new (std::nothrow) float[size_t(info.frames) * 2]);
    if (!all) return false;
    loop = false;  // once through, no wrap
    size_t got = 0, n = 0;
    while (got < size_t(info.frames) &&
           (n = read_stereo(all.get() + 2 * got, size_t(info.frames) - got)) > 0)
        got += n;
    loop = true;
    file_done = false;
    if (got == 0 || retry_at_ns.load(std::memory_order_relaxed) != 0) return false;
    whole = std::move(all);  // from here on read_stereo serves from it
    whole_len = got;
    whole_pos = 0;
    return true;
}

namespace {

// Producer.  Reads up to `want` frames with `read` straight into the ring's
// free span and commits them; returns how many (0 once the file is done).
template <typename T, typename Read>
size_t read_into_ring(StereoRing<T> &ring, size_t want, Read read) {
    T *span = nullptr;
    const size_t len = std::min(want, ring.write_span(&span));
    const size_t n = read(span, len);
    ring.commit(n);
    return n;
}

}  // namespace

size_t Stream::refill(size_t max_frames) {
    size_t added = 0;
    while (added < max_frames && !finished.load(std::memory_order_relaxed)) {
        size_t want = std::min(writable(), max_frames - added);
        if (want == 0) break;
        if (pcm16 || !resampler) {
            // Straight into the ring.
            const size_t n =
                pcm16 ? read_into_ring(ring16, want,
                                       [this](int16_t *p, size_t k) { return read_pcm16(p, k); })
                      : read_into_ring(ring, want,
                                       [this](float *p, size_t k) { return read_stereo(p, k); });
            if (n == 0) {
                if (file_done) finished.store(true, std::memory_order_release);
                break;  // done, or a read failed: later
            }
            added += n;
            continue;
        }
        if (pending_pos == pending_len) {
            pending_len = read_stereo(pending.get(), kReadChunk);
            pending_pos = 0;
            if (pending_len == 0 && !file_done) break;  // a read failed: later
        }
        size_t olen = std::min(want, converted_cap);
        size_t idone = 0, odone = 0;
        if (pending_pos < pending_len) {
            soxr_process(resampler, pending.get() + 2 * pending_pos, pending_len - pending_pos,
                         &idone, converted.get(), olen, &odone);
        } else if (!flushed) {
            soxr_process(resampler, nullptr, 0, nullptr, converted.get(), olen, &odone);
            if (odone == 0) flushed = true;
        } else {
            finished.store(true, std::memory_order_release);
            break;
        }
        pending_pos += idone;
        ring.write(converted.get(), odone);
        added += odone;
        if (idone == 0 && odone == 0 && pending_pos < pending_len) break;  // resampler full: later
    }
    return added;
}

// One quality for every resampler of the library: soxr's high quality (20
// bits, a passband to 91 % of the lower Nyquist limit).  A group's resampler
// stands between a volume change and the ear, and soxr hands its output over
// a transform block at a time: its minimum-phase filter (the same magnitude
// response, about 2 ms less held back than linear phase) and transform
// blocks of 1024 rather than up to 2^17 keep that wait to 4 ms in the median
// and 8 ms at most at 44.1 -> 48 kHz, against 10 and 19.
soxr_t make_resampler(double in_rate, double out_rate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    rt.log2_large_dft_size = 10;
    soxr_t r = soxr_create(in_rate, out_rate, 2, &err, &io, &q, &rt);
    if (r && err) {
        soxr_delete(r);
        return nullptr;
    }
    return r;
}

namespace {

// Any thread.  Opens `path` and has libsndfile read its header; touches
// nothing of a system.
StreamFile open_file(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0)
        return StreamFile((errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG)
                              ? FMOD_ERR_FILE_NOTFOUND
                              : FMOD_ERR_FILE_BAD);
    if (!S_ISREG(st.st_mode))
        return StreamFile(FMOD_ERR_FILE_BAD);  // a directory, a device, a pipe
    if (st.st_size == 0) return StreamFile(FMOD_ERR_FILE_EOF);
    StreamFile f;
    f.io.reset(new (std::nothrow) FileIo);
    if (!f.io || !f.io->allocate()) return StreamFile(FMOD_ERR_MEMORY);
    FileIo &io = *f.io;
    io.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (io.fd < 0) return StreamFile(errno == ENOENT ? FMOD_ERR_FILE_NOTFOUND : FMOD_ERR_FILE_BAD);
    io.size = sf_count_t(st.st_size);
    const bool audio_magic = looks_like_audio(io);
    const bool header_whole = riff_reaches_data(io);

    // libsndfile reads the header through `io`, out of its buffer: a few
    // dozen small reads and seeks, none of them a system call.
    SF_VIRTUAL_IO vio{io_length, io_seek, io_read, io_write, io_tell};
    f.file = sf_open_virtual(&vio, SFM_READ, &f.info, &io);
    if (!f.file) {
        f.result = io.failed ? FMOD_ERR_FILE_BAD
                             : open_error(sf_error(nullptr), audio_magic, header_whole);
        return f;
    }
    sf_command(f.file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return f;
}

// An open handed to the opening thread; whichever of the two is last to let
// go frees it (the opening thread, when the open was given up on).
struct OpenJob {
    std::string path;
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    StreamFile opened;
};

// The thread that opens files, kept from one open to the next (a thread
// made for each open cost more than the open).  One that an open outlived
// is left to it: it ends after it and frees this.  The one in use is never
// freed: it may wait for work while the process ends.
struct Opener {
    std::mutex lock;
    std::condition_variable work;
    std::shared_ptr<OpenJob> job;  // the next to open, null none
    bool given_up = false;         // its open outlived its deadline: it ends after it
    pthread_t thread{};
};

void *run_opener(void *arg) {
    Opener &o = *static_cast<Opener *>(arg);
    pthread_setname_np(pthread_self(), "fmodex-open");
    std::unique_lock<std::mutex> g(o.lock);
    for (;;) {
        o.work.wait(g, [&] { return o.job != nullptr || o.given_up; });
        if (o.given_up) break;  // the next open has another thread
        const std::shared_ptr<OpenJob> job = std::move(o.job);
        o.job.reset();
        g.unlock();
        StreamFile f = open_file(job->path.c_str());
        {
            std::lock_guard<std::mutex> jg(job->lock);
            job->opened = std::move(f);
            job->done = true;
            job->done_cv.notify_all();
        }
        g.lock();
    }
    g.unlock();
    delete &o;  // no one else holds it once given up
    return nullptr;
}

std::mutex g_opener_lock;    // guards g_opener, and one open at a time through it
Opener *g_opener = nullptr;  // the opening thread's, null before the first open

// g_opener_lock held.  The opening thread, started if there is none, on this
// thread's processor: it runs as soon as this one waits, and no idle
// processor has to be woken for it (on a virtual machine that cost a
// millisecond or more each way: 36 opens took 100 ms rather than 2.5).
// Null when no thread can be had.
Opener *opener_here() {
    cpu_set_t here;
    CPU_ZERO(&here);
    const int cpu = sched_getcpu();
    if (cpu >= 0) CPU_SET(cpu, &here);
    if (g_opener) {
        if (cpu >= 0) pthread_setaffinity_np(g_opener->thread, sizeof here, &here);
        return g_opener;
    }
    auto *o = new (std::nothrow) Opener;
    if (!o) return nullptr;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (cpu >= 0) pthread_attr_setaffinity_np(&attr, sizeof here, &here);
    const int started = pthread_create(&o->thread, &attr, run_opener, o);
    pthread_attr_destroy(&attr);
    if (started != 0) {
        delete o;
        return nullptr;
    }
    g_opener = o;
    return o;
}

// API thread.  open_file on the opening thread, waited for until
// kOpenDeadlineNs: a file system that gives no answer holds up that thread
// only, and the next open has a new one.  Inline when no thread can be had.
StreamFile open_file_in_time(const char *path) {
    std::shared_ptr<OpenJob> job;
    try {
        job = std::make_shared<OpenJob>();
        job->path = path;
    } catch (const std::bad_alloc &) {
        return open_file(path);
    }
    std::lock_guard<std::mutex> one_at_a_time(g_opener_lock);
    Opener *o = opener_here();
    if (!o) return open_file(path);
    {
        std::lock_guard<std::mutex> g(o->lock);
        o->job = job;
    }
    o->work.notify_one();
    std::unique_lock<std::mutex> g(job->lock);
    if (job->done_cv.wait_for(g, std::chrono::nanoseconds(kOpenDeadlineNs),
                              [&] { return job->done; }))
        return std::move(job->opened);
    g.unlock();
    g_opener = nullptr;
    {
        // Notified under its lock: once it is let go, the thread may free o.
        std::lock_guard<std::mutex> og(o->lock);
        o->given_up = true;  // it frees what it opens, if ever, then itself, and ends
        o->work.notify_one();
    }
    return StreamFile(FMOD_ERR_FILE_BAD);
}

// Ring frames at `rate` Hz that ride out the file's reads: at least
// kRingFrames, and for a slow file (reads of `read_ns`) twice a pass of the
// streaming thread and four reads, with room to spare: a ring is refilled
// from half full.
size_t ring_frames_for(long long read_ns, int rate) {
    const double cover_s = 2.0 * (0.1 + 4.0 * double(read_ns) * 1e-9);
    return std::max(kRingFrames, size_t(std::min(cover_s, 4.0) * rate));
}

}  // namespace

FMOD_RESULT open_stream_file(const char *path, StreamFile *out) {
    StreamFile opened = open_file_in_time(path);
    if (opened.result != FMOD_OK) return opened.result;
    const SF_INFO &info = opened.info;
    if (info.frames <= 0 || info.channels <= 0 || info.samplerate <= 0) return FMOD_ERR_FILE_EOF;
    // Above this the streaming thread would read (and, for a short loop, seek)
    // that many more frames per frame played: a header claiming 1 GHz stalls it.
    constexpr int kMaxFileRate = 768000;
    if (info.samplerate > kMaxFileRate) return FMOD_ERR_FORMAT;
    *out = std::move(opened);
    return FMOD_OK;
}

FMOD_RESULT make_stream(StreamFile opened, FMOD_MODE mode, int mix_rate, int ring_rate,
                        std::unique_ptr<Stream> *out) {
    SNDFILE *file = opened.file;
    opened.file = nullptr;
    std::unique_ptr<FileIo> io = std::move(opened.io);
    const SF_INFO info = opened.info;
    auto fail = [&](FMOD_RESULT r) {
        sf_close(file);
        return r;
    };
    std::unique_ptr<Stream> s(new (std::nothrow) Stream);
    if (!s) return fail(FMOD_ERR_MEMORY);
    try {
        s->info = info;
        s->loop = (mode & FMOD_LOOP_NORMAL) != 0;
        s->ring_rate = ring_rate;
        s->raw.reset(new float[size_t(kReadChunk) * info.channels]);
        // 16-bit files are read as integers and scaled here: cheaper than
        // libsndfile's own conversion.
        if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16)
            s->raw16.reset(new short[size_t(kReadChunk) * info.channels]);
        s->pending.reset(new float[size_t(kReadChunk) * 2]);
    } catch (const std::bad_alloc &) {
        return fail(FMOD_ERR_MEMORY);
    }
    // Resampled here, on its own, when the mixer has no rate group for it.
    if (info.samplerate != ring_rate) {
        s->resampler = make_resampler(info.samplerate, ring_rate);
        if (!s->resampler) return fail(FMOD_ERR_MEMORY);
        s->converted_cap = size_t(kReadChunk);
        s->converted.reset(new (std::nothrow) float[s->converted_cap * 2]);
        if (!s->converted) return fail(FMOD_ERR_MEMORY);
    }
    s->file = file;
    s->io = io.release();
    if (s->loop && info.frames <= kReadChunk && !s->keep_whole())
        return FMOD_ERR_MEMORY;  // s closes the file
    s->pcm16 = s->raw16 && info.channels == 2 && !s->resampler && !s->whole;
    if (s->loop) {
        const double n = s->whole ? double(s->whole_len) : double(info.frames);
        s->loop_ring_frames =
            s->resampler
                ? std::max<size_t>(1, size_t(std::llround(n * ring_rate / info.samplerate)))
                : size_t(n);
    }
    // A ring at a rate above the mix rate holds as long as one at the mix rate.
    const long long read_ns = s->io->read_ns;
    const size_t ring_frames =
        ring_rate > mix_rate
            ? ring_frames_for(read_ns, mix_rate) * size_t((ring_rate + mix_rate - 1) / mix_rate)
            : ring_frames_for(read_ns, ring_rate);
    try {
        if (s->pcm16)
            s->ring16.allocate(ring_frames);
        else
            s->ring.allocate(ring_frames);
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    *out = std::move(s);
    return FMOD_OK;
}

}  // namespace fmodex
