// system.cpp - the C calls of fmod.h and fmodex_ext.h: handle checks, the
// system's life (create, output, init, update, close), streams, channels,
// groups and effect units.  Every call here runs on the API thread.
#include <time.h>

#include <cmath>
#include <cstring>
#include <new>

#include "internal.h"

using namespace fmodex;

namespace {

// Systems ever made.  Shells are never freed, so that a closed handle stays
// readable and answers 36; a closed shell is handed out again by the next
// FMOD_System_Create.  Append-only, read without a lock.
constexpr int kMaxSystems = 1024;
std::atomic<System *> g_systems[kMaxSystems];
std::atomic<int> g_system_count{0};
std::mutex g_create_lock;

System *find_system(FMOD_SYSTEM *h) {
    System *p = reinterpret_cast<System *>(h);
    if (!p) return nullptr;
    for (int i = g_system_count.load(std::memory_order_acquire) - 1; i >= 0; --i)
        if (g_systems[i].load(std::memory_order_relaxed) == p) return p;
    return nullptr;
}

// An initialised system, or the error to give: 36 unknown or closed, 79 not initialised.
FMOD_RESULT live_system(FMOD_SYSTEM *h, System **out) {
    System *s = find_system(h);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    int st = s->state.load(std::memory_order_relaxed);
    if (st == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (st == System::kCreated) return FMOD_ERR_UNINITIALIZED;
    *out = s;
    return FMOD_OK;
}

// A channel handle is a pointer into one live system's channel array.
Channel *find_channel(FMOD_CHANNEL *h, System **sys, int *index) {
    uintptr_t p = reinterpret_cast<uintptr_t>(h);
    if (!p) return nullptr;
    for (int i = g_system_count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
        System *s = g_systems[i].load(std::memory_order_relaxed);
        if (s->state.load(std::memory_order_relaxed) != System::kInitialised) continue;
        uintptr_t begin =
            reinterpret_cast<uintptr_t>(s->channels_begin.load(std::memory_order_relaxed));
        uintptr_t n = uintptr_t(s->channel_count.load(std::memory_order_relaxed));
        if (p >= begin && p < begin + n * sizeof(Channel) && (p - begin) % sizeof(Channel) == 0) {
            *sys = s;
            *index = int((p - begin) / sizeof(Channel));
            return reinterpret_cast<Channel *>(p);
        }
    }
    return nullptr;
}

template <typename T>
T *find_object(const void *h, System::Kind kind, System **sys) {
    if (!h) return nullptr;
    for (int i = g_system_count.load(std::memory_order_acquire) - 1; i >= 0; --i) {
        System *s = g_systems[i].load(std::memory_order_relaxed);
        if (s->state.load(std::memory_order_relaxed) != System::kInitialised) continue;
        if (s->owns(h, kind)) {
            if (sys) *sys = s;
            return static_cast<T *>(const_cast<void *>(h));
        }
    }
    return nullptr;
}

// Hands a structure change to the mixer.  The file output mixes on this thread,
// so a full queue is drained here; a real-time mixer drains it within a block.
FMOD_RESULT post(System *s, const Command &c) {
    if (s->mixer->post(c)) return FMOD_OK;
    if (!s->output->realtime()) {
        s->mixer->drain();
        return s->mixer->post(c) ? FMOD_OK : FMOD_ERR_MEMORY;
    }
    for (int tries = 0; tries < 20000; ++tries) {  // at most about 2 s
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
        if (s->mixer->post(c)) return FMOD_OK;
    }
    return FMOD_ERR_MEMORY;
}

template <typename T>
void keep(System *s, std::vector<std::unique_ptr<T>> &list, std::unique_ptr<T> obj,
          System::Kind kind) {
    std::lock_guard<std::mutex> g(s->lock);
    s->live.emplace(obj.get(), kind);
    list.push_back(std::move(obj));
}

FMOD_RESULT add_unit(System *s, Unit *u, int path, FMOD_DSPCONNECTION **connection) {
    if (u->active.load(std::memory_order_relaxed)) return FMOD_ERR_INVALID_PARAM;
    Path *p = s->mixer->path(path);
    if (p->api_active >= kMaxUnitsPerPath) return FMOD_ERR_MEMORY;
    std::unique_ptr<Connection> conn;
    if (connection) {
        conn.reset(new (std::nothrow) Connection{u});
        if (!conn) return FMOD_ERR_MEMORY;
    }
    FMOD_RESULT r = post(s, Command{Command::kAddUnit, 0, nullptr, u, path});
    if (r != FMOD_OK) return r;
    p->api_active++;
    u->api_path = path;
    u->active.store(true, std::memory_order_release);
    if (connection) {
        *connection = reinterpret_cast<FMOD_DSPCONNECTION *>(conn.get());
        keep(s, s->connections, std::move(conn), System::kConnection);
    }
    return FMOD_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The system object

void System::reset() {
    output_type = FMOD_OUTPUTTYPE_PULSEAUDIO;
    asked_rate = kDefaultRate;
    asked_block = kDefaultBlock;
    volume_seq.store(0);
    last_volume_ns.store(0);
    streamer_stop.store(false);
}

void System::catch_up(std::vector<Stream *> &seen) {
    // The list grows only when a stream is made; the lock is taken then only.
    const size_t n = streams_made.load(std::memory_order_acquire);
    if (seen.size() == n) return;
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = seen.size(); i < streams.size(); ++i) seen.push_back(streams[i].get());
}

void System::refill_all() {
    catch_up(refill_list);
    // The rings are topped up in batches of half a ring: one file at a time
    // for long runs (measured faster than topping up every chunk).
    for (Stream *st : refill_list)
        if (st->wants_refill()) st->refill(SIZE_MAX);
}

void System::shutdown() {
    if (output) output->stop();
    stop_streaming();
    channel_count.store(0);
    channels_begin.store(nullptr);
    std::lock_guard<std::mutex> g(lock);
    live.clear();
    refill_list.clear();
    streams_made.store(0);
    connections.clear();
    groups.clear();
    units.clear();
    streams.clear();
    output.reset();
    mixer.reset();
    channels.reset();
}

// ---------------------------------------------------------------------------
// C calls

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM **system) {
    if (!system) return FMOD_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> g(g_create_lock);
    int n = g_system_count.load(std::memory_order_relaxed);
    System *s = nullptr;
    for (int i = 0; i < n && !s; ++i) {
        System *c = g_systems[i].load(std::memory_order_relaxed);
        if (c->state.load() == System::kClosed) s = c;
    }
    if (!s) {
        if (n == kMaxSystems) return FMOD_ERR_MEMORY;
        s = new (std::nothrow) System;
        if (!s) return FMOD_ERR_MEMORY;
        g_systems[n].store(s, std::memory_order_relaxed);
        g_system_count.store(n + 1, std::memory_order_release);
    }
    s->reset();
    s->state.store(System::kCreated);
    *system = reinterpret_cast<FMOD_SYSTEM *>(s);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_SetOutput(FMOD_SYSTEM *system, FMOD_OUTPUTTYPE output) {
    System *s = find_system(system);
    if (!s || s->state.load() == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (output != FMOD_OUTPUTTYPE_NOSOUND && output != FMOD_OUTPUTTYPE_WAVWRITER_NRT &&
        output != FMOD_OUTPUTTYPE_PULSEAUDIO)
        return FMOD_ERR_PLUGIN_MISSING;
    s->output_type = output;
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_SetMixFormat(FMOD_SYSTEM *system, int sample_rate, int block_frames) {
    System *s = find_system(system);
    if (!s || s->state.load() == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (sample_rate != 0 && (sample_rate < 8000 || sample_rate > 192000))
        return FMOD_ERR_INVALID_PARAM;
    if (block_frames != 0 && (block_frames < 16 || block_frames > kMaxBlock))
        return FMOD_ERR_INVALID_PARAM;
    s->asked_rate = sample_rate ? sample_rate : kDefaultRate;
    s->asked_block = block_frames ? block_frames : kDefaultBlock;
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM *system, int maxchannels, FMOD_INITFLAGS,
                             void *extradriverdata) {
    System *s = find_system(system);
    if (!s || s->state.load() == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (maxchannels < 1 || maxchannels > 4093) return FMOD_ERR_INVALID_PARAM;

    std::unique_ptr<Output> out;
    switch (s->output_type) {
    case FMOD_OUTPUTTYPE_WAVWRITER_NRT: out = make_wav_output(); break;
    case FMOD_OUTPUTTYPE_NOSOUND: out = make_nosound_output(); break;
    default: out = make_pulse_output(); break;
    }
    int rate = s->asked_rate;
    FMOD_RESULT r = out->open(extradriverdata, &rate);
    if (r != FMOD_OK) return r;

    try {
        s->mixer.reset(new Mixer);
        s->mixer->init(s, rate, s->asked_block, maxchannels);
        s->channels.reset(new Channel[size_t(maxchannels)]);
    } catch (const std::bad_alloc &) {
        out->stop();
        s->mixer.reset();
        s->channels.reset();
        return FMOD_ERR_MEMORY;
    }
    s->output = std::move(out);
    s->channels_begin.store(s->channels.get());
    s->channel_count.store(maxchannels);
    if (s->output->realtime()) s->start_streaming();
    r = s->output->start(s->mixer.get());
    if (r != FMOD_OK) {
        s->shutdown();
        return r;
    }
    s->state.store(System::kInitialised);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_Update(FMOD_SYSTEM *system) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!s->output->realtime()) {
        s->refill_all();
        s->output->update();
    }
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM *system) {
    System *s = find_system(system);
    if (!s || s->state.load() == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) s->shutdown();
    s->state.store(System::kClosed);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_CreateStream(FMOD_SYSTEM *system, const char *name, FMOD_MODE mode,
                                     FMOD_CREATESOUNDEXINFO *, FMOD_SOUND **sound) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!name || !sound) return FMOD_ERR_INVALID_PARAM;
    std::unique_ptr<Stream> st;
    r = open_stream(name, mode, s->mixer.get(), &st);
    if (r != FMOD_OK) return r;
    // Prefill, so that the first blocks never wait for the disk.
    st->refill(kPrefillFrames);
    *sound = reinterpret_cast<FMOD_SOUND *>(st.get());
    try {
        keep(s, s->streams, std::move(st), System::kSound);
        s->streams_made.fetch_add(1, std::memory_order_release);
        if (s->output->realtime()) {
            {
                std::lock_guard<std::mutex> g(s->streamer_lock);
                s->streamer_poked = true;
            }
            s->streamer_wake.notify_one();
        }
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM *system, FMOD_CHANNELINDEX channelid,
                                  FMOD_SOUND *sound, FMOD_BOOL paused, FMOD_CHANNEL **channel) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    Stream *st = nullptr;
    if (!sound || !s->owns(sound, System::kSound)) return FMOD_ERR_INVALID_HANDLE;
    st = reinterpret_cast<Stream *>(sound);
    if (!channel) return FMOD_ERR_INVALID_PARAM;
    const int n = s->channel_count.load();
    if (st->channel >= 0) {  // a stream plays on one channel at a time: that one
        *channel = reinterpret_cast<FMOD_CHANNEL *>(&s->channels[size_t(st->channel)]);
        return FMOD_OK;
    }
    int idx = -1;
    if (channelid == FMOD_CHANNEL_FREE) {
        for (int i = 0; i < n && idx < 0; ++i)
            if (!s->channels[size_t(i)].stream) idx = i;
        if (idx < 0) return FMOD_ERR_CHANNEL_ALLOC;
    } else {
        if (channelid < 0 || channelid >= n) return FMOD_ERR_INVALID_PARAM;
        if (s->channels[size_t(channelid)].stream) return FMOD_ERR_CHANNEL_ALLOC;
        idx = channelid;
    }
    Channel &ch = s->channels[size_t(idx)];
    if (!paused) {
        r = post(s, Command{Command::kStart, idx, st, nullptr, 0});
        if (r != FMOD_OK) return r;
        ch.started = true;
    }
    ch.target.store(1.0f, std::memory_order_relaxed);
    ch.stream = st;
    st->channel = idx;
    *channel = reinterpret_cast<FMOD_CHANNEL *>(&ch);
    return FMOD_OK;
}

FMOD_RESULT FMOD_Channel_SetVolume(FMOD_CHANNEL *channel, float volume) {
    System *s = nullptr;
    int idx = 0;
    Channel *ch = find_channel(channel, &s, &idx);
    if (!ch) return FMOD_ERR_INVALID_HANDLE;
    if (!std::isfinite(volume) || volume < 0.0f) return FMOD_ERR_INVALID_PARAM;
    ch->target.store(volume, std::memory_order_relaxed);
    s->last_volume_ns.store(monotonic_ns(), std::memory_order_relaxed);
    s->volume_seq.fetch_add(1, std::memory_order_release);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_CreateChannelGroup(FMOD_SYSTEM *system, const char *name,
                                           FMOD_CHANNELGROUP **channelgroup) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!channelgroup) return FMOD_ERR_INVALID_PARAM;
    try {
        auto g = std::make_unique<Group>();
        g->name = name ? name : "";
        *channelgroup = reinterpret_cast<FMOD_CHANNELGROUP *>(g.get());
        keep(s, s->groups, std::move(g), System::kGroup);
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_CreateDSPByType(FMOD_SYSTEM *system, FMOD_DSP_TYPE type, FMOD_DSP **dsp) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!dsp) return FMOD_ERR_INVALID_PARAM;
    const int np = effect_param_count(type);
    const ParamRange *table = effect_params(type);
    if (np <= 0 || np > 4 || !table) return FMOD_ERR_PLUGIN_MISSING;
    try {
        auto u = std::make_unique<Unit>();
        u->type = type;
        u->nparams = np;
        for (int i = 0; i < np; ++i) u->params[i].store(table[i].def);
        u->kernel = make_effect_kernel(type, float(s->mixer->rate()));
        if (!u->kernel) return FMOD_ERR_PLUGIN_MISSING;
        *dsp = reinterpret_cast<FMOD_DSP *>(u.get());
        keep(s, s->units, std::move(u), System::kUnit);
    } catch (const std::bad_alloc &) {
        return FMOD_ERR_MEMORY;
    }
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_AddDSP(FMOD_SYSTEM *system, FMOD_DSP *dsp,
                               FMOD_DSPCONNECTION **connection) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!dsp || !s->owns(dsp, System::kUnit)) return FMOD_ERR_INVALID_HANDLE;
    return add_unit(s, reinterpret_cast<Unit *>(dsp), 0, connection);
}

FMOD_RESULT FMOD_Channel_AddDSP(FMOD_CHANNEL *channel, FMOD_DSP *dsp,
                                FMOD_DSPCONNECTION **connection) {
    System *s = nullptr;
    int idx = 0;
    if (!find_channel(channel, &s, &idx)) return FMOD_ERR_INVALID_HANDLE;
    if (!dsp || !s->owns(dsp, System::kUnit)) return FMOD_ERR_INVALID_HANDLE;
    return add_unit(s, reinterpret_cast<Unit *>(dsp), idx + 1, connection);
}

FMOD_RESULT FMOD_DSP_GetActive(FMOD_DSP *dsp, FMOD_BOOL *active) {
    Unit *u = find_object<Unit>(dsp, System::kUnit, nullptr);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    if (!active) return FMOD_ERR_INVALID_PARAM;
    *active = u->active.load(std::memory_order_relaxed) ? 1 : 0;
    return FMOD_OK;
}

FMOD_RESULT FMOD_DSP_Remove(FMOD_DSP *dsp) {
    System *s = nullptr;
    Unit *u = find_object<Unit>(dsp, System::kUnit, &s);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    if (!u->active.load(std::memory_order_relaxed)) return FMOD_OK;
    FMOD_RESULT r = post(s, Command{Command::kRemoveUnit, 0, nullptr, u, 0});
    if (r != FMOD_OK) return r;
    s->mixer->path(u->api_path)->api_active--;
    u->api_path = -1;
    u->active.store(false, std::memory_order_release);
    return FMOD_OK;
}

FMOD_RESULT FMOD_DSP_SetParameter(FMOD_DSP *dsp, int index, float value) {
    Unit *u = find_object<Unit>(dsp, System::kUnit, nullptr);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    if (index < 0 || index >= u->nparams || !std::isfinite(value)) return FMOD_ERR_INVALID_PARAM;
    const ParamRange &p = effect_params(u->type)[index];
    if (value < p.min || value > p.max) return FMOD_ERR_INVALID_PARAM;
    u->params[index].store(value, std::memory_order_relaxed);
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_GetStats(FMOD_SYSTEM *system, FMODX_STATS *stats) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!stats) return FMOD_ERR_INVALID_PARAM;
    std::memset(stats, 0, sizeof(*stats));
    s->output->stats(stats);
    Mixer &m = *s->mixer;
    stats->frames_mixed = m.frames_mixed.load();
    stats->underruns += m.underruns.load();
    stats->sample_rate = m.rate();
    stats->block_frames = m.block();
    stats->volume_calls = s->volume_seq.load();
    stats->volume_calls_applied = m.volume_applied.load(std::memory_order_acquire);
    stats->last_set_volume_ns = s->last_volume_ns.load();
    stats->last_volume_applied_ns = m.applied_ns.load();
    stats->channels_playing = m.playing.load();
    std::lock_guard<std::mutex> g(s->lock);
    stats->streams = int(s->streams.size());
    for (auto &st : s->streams) stats->stream_bytes += st->bytes();
    return FMOD_OK;
}

FMOD_RESULT FMODX_Sound_GetMemory(FMOD_SOUND *sound, unsigned long long *bytes) {
    Stream *st = find_object<Stream>(sound, System::kSound, nullptr);
    if (!st) return FMOD_ERR_INVALID_HANDLE;
    if (!bytes) return FMOD_ERR_INVALID_PARAM;
    *bytes = st->bytes();
    return FMOD_OK;
}

}  // extern "C"
