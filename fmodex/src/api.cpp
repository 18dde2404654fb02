// api.cpp - the C calls of fmod.h and fmodex_ext.h: each checks its
// arguments, finds what its handles name (registry.h) and does its work on
// the system or hands it to the mixer.  Every call here runs on the API thread.
#include <cmath>
#include <cstring>
#include <new>

#include "clock.h"
#include "system.h"

using namespace fmodex;

namespace {

// A system not closed, or null.
System *open_system(FMOD_SYSTEM *h) {
    System *s = find<System>(h).object;
    return s && s->state.load() != System::kClosed ? s : nullptr;
}

// An initialised system, or the error to give: 36 unknown or closed, 79 not initialised.
FMOD_RESULT live_system(FMOD_SYSTEM *h, System **out) {
    System *s = find<System>(h).object;
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    int st = s->state.load(std::memory_order_relaxed);
    if (st == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (st == System::kCreated) return FMOD_ERR_UNINITIALIZED;
    *out = s;
    return FMOD_OK;
}

FMOD_RESULT add_unit(System *s, Unit *u, int path, FMOD_DSPCONNECTION **connection) {
    if (u->active.load(std::memory_order_relaxed)) return FMOD_ERR_INVALID_PARAM;
    int &units = s->path_units[size_t(path)];
    if (units >= kMaxUnitsPerPath) return FMOD_ERR_MEMORY;
    std::unique_ptr<Connection> conn;
    if (connection) {
        conn.reset(new (std::nothrow) Connection{u});
        if (!conn) return FMOD_ERR_MEMORY;
    }
    FMOD_RESULT r = s->send(Command{.kind = Command::kAddUnit, .unit = u, .path = path});
    if (r != FMOD_OK) return r;
    units++;
    u->api_path = path;
    u->active.store(true, std::memory_order_release);
    if (connection) {
        *connection = reinterpret_cast<FMOD_DSPCONNECTION *>(conn.get());
        s->handles.keep(std::move(conn));
    }
    return FMOD_OK;
}

}  // namespace

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM **system) {
    if (!system) return FMOD_ERR_INVALID_PARAM;
    System *s = make_system();
    if (!s) return FMOD_ERR_MEMORY;
    *system = reinterpret_cast<FMOD_SYSTEM *>(s);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_SetOutput(FMOD_SYSTEM *system, FMOD_OUTPUTTYPE output) {
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (!find_output(output)) return FMOD_ERR_PLUGIN_MISSING;
    s->output_type = output;
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_SetMixFormat(FMOD_SYSTEM *system, int sample_rate, int block_frames) {
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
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
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (maxchannels < 1 || maxchannels > 4093) return FMOD_ERR_INVALID_PARAM;
    return s->init(maxchannels, extradriverdata);
}

FMOD_RESULT FMOD_System_Update(FMOD_SYSTEM *system) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!s->output->realtime()) s->refill_all();
    s->output->update();
    s->mixer->tidy();
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_SetRewriteWindow(FMOD_SYSTEM *system, int frames) {
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    if (s->state.load() == System::kInitialised) return FMOD_ERR_INITIALIZED;
    if (frames < 0 || frames > 192000) return FMOD_ERR_INVALID_PARAM;
    s->asked_window = frames;
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_Rewrite(FMOD_SYSTEM *system, unsigned long long from_frame,
                                 unsigned long long *start, int *frames) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!start || !frames) return FMOD_ERR_INVALID_PARAM;
    uint64_t at = 0;
    r = s->output->rewrite(from_frame, &at, frames);
    *start = at;
    return r;
}

FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM *system) {
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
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
    // Prefill, so that the first blocks never wait for the disk; the refills
    // from here on may come from another thread.
    st->refill(kPrefillFrames);
    st->release_producer();
    *sound = reinterpret_cast<FMOD_SOUND *>(st.get());
    try {
        s->handles.keep(std::move(st));
        if (s->output->realtime()) s->streamer.poke();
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
    const Found<Stream> found = find<Stream>(sound);
    if (!found || found.system != s) return FMOD_ERR_INVALID_HANDLE;
    Stream *st = found.object;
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
        r = s->send(Command{.kind = Command::kStart, .channel = idx, .stream = st});
        if (r != FMOD_OK) return r;
        ch.started = true;
    }
    s->volumes.start(idx);
    ch.stream = st;
    st->channel = idx;
    *channel = reinterpret_cast<FMOD_CHANNEL *>(&ch);
    return FMOD_OK;
}

FMOD_RESULT FMOD_Channel_SetVolume(FMOD_CHANNEL *channel, float volume) {
    const Found<Channel> ch = find<Channel>(channel);
    if (!ch) return FMOD_ERR_INVALID_HANDLE;
    if (!std::isfinite(volume) || volume < 0.0f) return FMOD_ERR_INVALID_PARAM;
    ch.system->volumes.set(ch.index, volume, monotonic_ns());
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
        s->handles.keep(std::move(g));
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
        s->handles.keep(std::move(u));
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
    const Found<Unit> u = find<Unit>(dsp);
    if (!u || u.system != s) return FMOD_ERR_INVALID_HANDLE;
    return add_unit(s, u.object, 0, connection);
}

FMOD_RESULT FMOD_Channel_AddDSP(FMOD_CHANNEL *channel, FMOD_DSP *dsp,
                                FMOD_DSPCONNECTION **connection) {
    const Found<Channel> ch = find<Channel>(channel);
    if (!ch) return FMOD_ERR_INVALID_HANDLE;
    const Found<Unit> u = find<Unit>(dsp);
    if (!u || u.system != ch.system) return FMOD_ERR_INVALID_HANDLE;
    return add_unit(ch.system, u.object, ch.index + 1, connection);
}

FMOD_RESULT FMOD_DSP_GetActive(FMOD_DSP *dsp, FMOD_BOOL *active) {
    const Found<Unit> u = find<Unit>(dsp);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    if (!active) return FMOD_ERR_INVALID_PARAM;
    *active = u.object->active.load(std::memory_order_relaxed) ? 1 : 0;
    return FMOD_OK;
}

FMOD_RESULT FMOD_DSP_Remove(FMOD_DSP *dsp) {
    const Found<Unit> found = find<Unit>(dsp);
    if (!found) return FMOD_ERR_INVALID_HANDLE;
    Unit *u = found.object;
    System *s = found.system;
    if (!u->active.load(std::memory_order_relaxed)) return FMOD_OK;
    FMOD_RESULT r = s->send(Command{.kind = Command::kRemoveUnit, .unit = u});
    if (r != FMOD_OK) return r;
    s->path_units[size_t(u->api_path)]--;
    u->api_path = -1;
    u->active.store(false, std::memory_order_release);
    return FMOD_OK;
}

FMOD_RESULT FMOD_DSP_SetParameter(FMOD_DSP *dsp, int index, float value) {
    const Found<Unit> found = find<Unit>(dsp);
    if (!found) return FMOD_ERR_INVALID_HANDLE;
    Unit *u = found.object;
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
    stats->volume_calls = s->volumes.calls();
    stats->volume_calls_applied = m.volume_applied.load(std::memory_order_acquire);
    stats->last_set_volume_ns = s->volumes.last_call_ns();
    stats->last_volume_applied_ns = m.applied_ns.load();
    stats->channels_playing = m.playing.load();
    s->handles.stream_memory(&stats->streams, &stats->stream_bytes);
    return FMOD_OK;
}

FMOD_RESULT FMODX_Sound_GetMemory(FMOD_SOUND *sound, unsigned long long *bytes) {
    const Found<Stream> st = find<Stream>(sound);
    if (!st) return FMOD_ERR_INVALID_HANDLE;
    if (!bytes) return FMOD_ERR_INVALID_PARAM;
    *bytes = st.object->bytes();
    return FMOD_OK;
}

}  // extern "C"
