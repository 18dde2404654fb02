// system.cpp - a system's life (reset, init, close), its verbs, the file
// output's refills, the API thread's end of the command queue, and the
// lookups of every handle.  API thread, but for the lookups (any thread).
#include "system.h"

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "clock.h"
#include "dsp_kernels.h"

namespace fmodex {

// ---------------------------------------------------------------------------
// The channel table

void ChannelTable::make(int n) {
    Channel *c = new Channel[size_t(n)];
    begin_.store(c, std::memory_order_relaxed);
    count_.store(n);
}

void ChannelTable::free() {
    count_.store(0);
    delete[] begin_.exchange(nullptr);
}

int ChannelTable::index_of(const void *handle) const {
    const uintptr_t p = reinterpret_cast<uintptr_t>(handle);
    const uintptr_t begin = reinterpret_cast<uintptr_t>(begin_.load(std::memory_order_relaxed));
    const uintptr_t n = uintptr_t(count_.load(std::memory_order_relaxed));
    if (!p || p < begin || p >= begin + n * sizeof(Channel) || (p - begin) % sizeof(Channel) != 0)
        return -1;
    return int((p - begin) / sizeof(Channel));
}

// ---------------------------------------------------------------------------
// A system's life

void System::reset() {
    output_type_ = FMOD_OUTPUTTYPE_PULSEAUDIO;
    asked_rate_ = kDefaultRate;
    asked_block_ = kDefaultBlock;
    asked_window_ = 0;
}

FMOD_RESULT System::set_output(FMOD_OUTPUTTYPE type) {
    if (!before_init()) return FMOD_ERR_INITIALIZED;
    if (!find_output(type)) return FMOD_ERR_PLUGIN_MISSING;
    output_type_ = type;
    return FMOD_OK;
}

FMOD_RESULT System::set_mix_format(int sample_rate, int block_frames) {
    if (!before_init()) return FMOD_ERR_INITIALIZED;
    if (sample_rate != 0 && (sample_rate < 8000 || sample_rate > 192000))
        return FMOD_ERR_INVALID_PARAM;
    if (block_frames != 0 && (block_frames < 16 || block_frames > kMaxBlock))
        return FMOD_ERR_INVALID_PARAM;
    asked_rate_ = sample_rate ? sample_rate : kDefaultRate;
    asked_block_ = block_frames ? block_frames : kDefaultBlock;
    return FMOD_OK;
}

FMOD_RESULT System::set_rewrite_window(int frames) {
    if (!before_init()) return FMOD_ERR_INITIALIZED;
    if (frames < 0 || frames > 192000) return FMOD_ERR_INVALID_PARAM;
    asked_window_ = frames;
    return FMOD_OK;
}

FMOD_RESULT System::init(int maxchannels, void *extradriverdata) {
    if (!before_init()) return FMOD_ERR_INITIALIZED;
    if (maxchannels < 1 || maxchannels > kMaxChannels) return FMOD_ERR_INVALID_PARAM;
    const OutputEntry *entry = find_output(output_type_);
    if (!entry) return FMOD_ERR_OUTPUT_INIT;
    std::unique_ptr<Output> out = entry->make();
    out->ask_window(asked_window_);
    int rate = asked_rate_;
    FMOD_RESULT r = out->open(extradriverdata, &rate);
    if (r != FMOD_OK) return r;

    try {
        volumes_.init(maxchannels);
        mixer_.reset(new Mixer);
        mixer_->init(&volumes_, rate, asked_block_, maxchannels, out->window_frames(rate));
        channels_.make(maxchannels);
    } catch (const std::bad_alloc &) {
        out->stop();
        mixer_.reset();
        channels_.free();
        volumes_.clear();
        return FMOD_ERR_MEMORY;
    }
    output_ = std::move(out);
    if (output_->realtime()) streamer_.start(&handles_);
    r = output_->start(MixFace(mixer_.get()));
    if (r != FMOD_OK) {
        shutdown();
        return r;
    }
    state_.store(kInitialised);
    return FMOD_OK;
}

void System::close() {
    if (state() == kInitialised) shutdown();
    state_.store(kClosed);
}

void System::shutdown() {
    if (output_) output_->stop();
    streamer_.stop(handles_);
    channels_.free();
    refill_list_.clear();
    handles_.clear();
    output_.reset();
    mixer_.reset();
    volumes_.clear();
}

namespace {

// Type 13 is the desktop's sound server: PipeWire natively where its daemon
// answers, else libpulse (output_desktop.cpp).
constexpr OutputEntry kOutputs[] = {
    {FMOD_OUTPUTTYPE_NOSOUND, &make_nosound_output},
    {FMOD_OUTPUTTYPE_WAVWRITER_NRT, &make_wav_output},
    {FMOD_OUTPUTTYPE_PULSEAUDIO, &make_desktop_output},
};

}  // namespace

const OutputEntry *find_output(FMOD_OUTPUTTYPE type) {
    for (const OutputEntry &e : kOutputs)
        if (e.type == type) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// An initialised system's verbs

void System::update() {
    if (!output_->realtime()) refill_all();
    output_->update();
    mixer_->tidy();
}

FMOD_RESULT System::rewrite(uint64_t from_frame, uint64_t *start, int *frames) {
    return output_->rewrite(from_frame, start, frames);
}

void System::refill_all() {
    handles_.catch_up(refill_list_);
    // The rings are topped up in batches of half a ring: one file at a time
    // for long runs (measured faster than topping up every chunk).
    for (Stream *st : refill_list_)
        if (st->wants_refill()) st->refill(SIZE_MAX);
}

FMOD_RESULT System::create_stream(const char *path, FMOD_MODE mode, Stream **out) {
    StreamFile file;
    FMOD_RESULT r = open_stream_file(path, &file);
    if (r != FMOD_OK) return r;
    // Resampled in the mixer with the other streams of its rate; in the
    // stream, on its own, only when no group is left for it.
    bool new_group = false;
    const int group = mixer_->claim_group(file.rate(), &new_group);
    const int ring_rate = group >= 0 ? file.rate() : mixer_->rate();
    std::unique_ptr<Stream> st;
    r = make_stream(std::move(file), mode, mixer_->rate(), ring_rate, &st);
    if (r != FMOD_OK) {
        if (new_group) mixer_->release_group(group);
        return r;
    }
    // Prefill, so that the first blocks never wait for the disk; the refills
    // from here on may come from another thread.
    st->refill(kPrefillFrames);
    st->release_producer();
    Stream *made = st.get();
    try {
        handles_.keep(std::move(st));
        if (output_->realtime()) streamer_.poke();
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    *out = made;
    return FMOD_OK;
}

FMOD_RESULT System::play(Stream *stream, int channelid, bool paused, Channel **out) {
    // A stream plays on one channel at a time: the one it is on, if any.
    const int n = channels_.size();
    int free_channel = -1;
    for (int i = 0; i < n; ++i) {
        const Stream *on = channels_[i].stream;
        if (on == stream) {
            *out = &channels_[i];
            return FMOD_OK;
        }
        if (!on && free_channel < 0) free_channel = i;
    }
    int idx = channelid;
    if (channelid == FMOD_CHANNEL_FREE) {
        if (free_channel < 0) return FMOD_ERR_CHANNEL_ALLOC;
        idx = free_channel;
    } else {
        if (channelid < 0 || channelid >= n) return FMOD_ERR_INVALID_PARAM;
        if (channels_[idx].stream) return FMOD_ERR_CHANNEL_ALLOC;
    }
    if (!paused) {
        const FMOD_RESULT r = send(Command{.kind = Command::kStart,
                                           .channel = idx,
                                           .stream = stream,
                                           .group = mixer_->group_of(stream->ring_rate)});
        if (r != FMOD_OK) return r;
    }
    volumes_.start(idx);
    channels_[idx].stream = stream;
    *out = &channels_[idx];
    return FMOD_OK;
}

FMOD_RESULT System::set_volume(int channel, float volume) {
    if (!std::isfinite(volume) || volume < 0.0f) return FMOD_ERR_INVALID_PARAM;
    volumes_.set(channel, volume, monotonic_ns());
    return FMOD_OK;
}

FMOD_RESULT System::create_group(Group **out) {
    try {
        auto g = std::make_unique<Group>();
        *out = g.get();
        handles_.keep(std::move(g));
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    return FMOD_OK;
}

FMOD_RESULT System::create_unit(FMOD_DSP_TYPE type, Unit **out) {
    const int np = dsp_param_count(type);
    const ParamRange *table = dsp_params(type);
    if (np <= 0 || np > 4 || !table) return FMOD_ERR_PLUGIN_MISSING;
    try {
        auto u = std::make_unique<Unit>();
        u->type = type;
        u->nparams = np;
        for (int i = 0; i < np; ++i) u->params[i].store(table[i].def);
        u->kernel = make_dsp_kernel(type, float(mixer_->rate()));
        if (!u->kernel) return FMOD_ERR_PLUGIN_MISSING;
        *out = u.get();
        handles_.keep(std::move(u));
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    return FMOD_OK;
}

FMOD_RESULT System::attach(Unit *unit, int path, Connection **connection) {
    if (unit->path >= 0) return FMOD_ERR_INVALID_PARAM;
    if (handles_.units_on(path) >= kMaxUnitsPerPath) return FMOD_ERR_MEMORY;
    std::unique_ptr<Connection> conn;
    if (connection) {
        conn.reset(new (std::nothrow) Connection{unit});
        if (!conn) return FMOD_ERR_MEMORY;
    }
    const FMOD_RESULT r = send(Command{.kind = Command::kAddUnit, .unit = unit, .path = path});
    if (r != FMOD_OK) return r;
    unit->path = path;
    if (connection) {
        *connection = conn.get();
        handles_.keep(std::move(conn));
    }
    return FMOD_OK;
}

FMOD_RESULT System::detach(Unit *unit) {
    if (unit->path < 0) return FMOD_OK;
    const FMOD_RESULT r = send(Command{.kind = Command::kRemoveUnit, .unit = unit});
    if (r != FMOD_OK) return r;
    unit->path = -1;
    return FMOD_OK;
}

FMOD_RESULT System::set_parameter(Unit *unit, int index, float value) {
    if (index < 0 || index >= unit->nparams || !std::isfinite(value)) return FMOD_ERR_INVALID_PARAM;
    const ParamRange &p = dsp_params(unit->type)[index];
    if (value < p.min || value > p.max) return FMOD_ERR_INVALID_PARAM;
    unit->params[index].store(value, std::memory_order_relaxed);
    return FMOD_OK;
}

void System::stats(FMODX_STATS *s) {
    std::memset(s, 0, sizeof(*s));
    output_->stats(s);
    Mixer &m = *mixer_;
    s->frames_mixed = m.frames_mixed.load();
    s->underruns = s->server_underflows + m.underruns.load();
    s->sample_rate = m.rate();
    s->block_frames = m.block();
    s->volume_calls = volumes_.calls();
    s->volume_calls_applied = m.volume_applied.load(std::memory_order_acquire);
    s->last_set_volume_ns = volumes_.last_call_ns();
    s->last_volume_applied_ns = m.applied_ns.load();
    s->channels_playing = m.playing.load();
    handles_.stream_memory(&s->streams, &s->stream_bytes);
}

// The file output mixes on this thread, so a full queue is drained here; a
// real-time mixer drains it within a block, and the wait for room is bounded
// at about 2 s.
FMOD_RESULT System::send(const Command &c) {
    if (mixer_->post(c)) return FMOD_OK;
    if (!output_->realtime()) {
        mixer_->drain();
        return mixer_->post(c) ? FMOD_OK : FMOD_ERR_MEMORY;
    }
    for (int tries = 0; tries < 20000; ++tries) {
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
        if (mixer_->post(c)) return FMOD_OK;
    }
    return FMOD_ERR_MEMORY;
}

// ---------------------------------------------------------------------------
// Making systems, and the lookups

namespace {

std::mutex g_create_lock;

bool initialised(const System *s) {
    return s->state() == System::kInitialised;
}

}  // namespace

System *make_system() {
    std::lock_guard<std::mutex> g(g_create_lock);
    const int n = Systems::count_.load(std::memory_order_relaxed);
    System *s = nullptr;
    for (int i = 0; i < n && !s; ++i) {
        System *c = Systems::table_[i].load(std::memory_order_relaxed);
        if (c->state_.load() == System::kClosed) s = c;
    }
    if (!s) {
        if (n == Systems::kMax) return nullptr;
        s = new (std::nothrow) System;
        if (!s) return nullptr;
        Systems::table_[n].store(s, std::memory_order_relaxed);
        Systems::count_.store(n + 1, std::memory_order_release);
    }
    // Under the lock: a shell is handed to one caller only.
    s->reset();
    s->state_.store(System::kCreated);
    return s;
}

// A channel handle is a pointer into one live system's channel table: found
// by range, with no lock and no map.
template <>
Found<Channel> find<Channel>(const void *handle) {
    if (!handle) return {};
    Found<Channel> f;
    Systems::first([&](System *s) {
        if (!initialised(s)) return false;
        const int i = s->channels().index_of(handle);
        if (i < 0) return false;
        f = {static_cast<Channel *>(const_cast<void *>(handle)), s, i};
        return true;
    });
    return f;
}

// The kinds a system's Handles keep: its set of live handles says.
template <typename T>
Found<T> find(const void *handle) {
    if (!handle) return {};
    System *s = Systems::first(
        [&](System *c) { return initialised(c) && c->handles().template holds<T>(handle); });
    if (!s) return {};
    return {static_cast<T *>(const_cast<void *>(handle)), s};
}
template Found<Stream> find<Stream>(const void *handle);
template Found<Unit> find<Unit>(const void *handle);

}  // namespace fmodex
