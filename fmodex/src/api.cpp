// api.cpp - the C calls of fmod.h and fmodex_ext.h: each finds what its
// handles name (find<T>, system.h), checks the pointers it is given, and
// calls one verb of the System, whose result it gives back.  Every call here
// runs on the API thread.
#include "system.h"

using namespace fmodex;

namespace {

// A system not closed, or null.
System *open_system(FMOD_SYSTEM *h) {
    System *s = find<System>(h).object;
    // A closed system can still be found by its handle, so a non-null object is not enough and the
    // state has to be tested too. A system that is created but not yet initialised passes, which
    // the calls made before init depend on.
    return s && s->state() != System::kClosed ? s : nullptr;
}

// An initialised system, or the error to give: 36 unknown or closed, 79 not initialised.
FMOD_RESULT live_system(FMOD_SYSTEM *h, System **out) {
    System *s = find<System>(h).object;
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    // The state is read once, so both tests below judge the same value. *out is written only on
    // success, which is why callers return on any other result before they use their pointer.
    const System::State st = s->state();
    if (st == System::kClosed) return FMOD_ERR_INVALID_HANDLE;
    if (st == System::kCreated) return FMOD_ERR_UNINITIALIZED;
    *out = s;
    return FMOD_OK;
}

// A handle is the object's own address under the opaque C type: nothing is allocated or copied.
// The caller names H, and T is deduced from the argument.
template <typename H, typename T>
H *handle_of(T *object) {
    return reinterpret_cast<H *>(object);
}

}  // namespace

extern "C" {

FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM **system) {
    // Checked before make_system, so that no system is made whose handle could not be given back.
    if (!system) return FMOD_ERR_INVALID_PARAM;
    System *s = make_system();
    if (!s) return FMOD_ERR_MEMORY;
    *system = handle_of<FMOD_SYSTEM>(s);
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_SetOutput(FMOD_SYSTEM *system, FMOD_OUTPUTTYPE output) {
    // Uses open_system and not live_system because the output is chosen before init, when
    // live_system would answer FMOD_ERR_UNINITIALIZED. Whether the call comes too late is for
    // set_output to say.
    System *s = open_system(system);
    return s ? s->set_output(output) : FMOD_ERR_INVALID_HANDLE;
}

FMOD_RESULT FMODX_System_SetMixFormat(FMOD_SYSTEM *system, int sample_rate, int block_frames) {
    System *s = open_system(system);
    return s ? s->set_mix_format(sample_rate, block_frames) : FMOD_ERR_INVALID_HANDLE;
}

// The init flags are accepted and ignored, hence the unnamed parameter; extradriverdata is passed
// on to the System.
FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM *system, int maxchannels, FMOD_INITFLAGS,
                             void *extradriverdata) {
    System *s = open_system(system);
    return s ? s->init(maxchannels, extradriverdata) : FMOD_ERR_INVALID_HANDLE;
}

FMOD_RESULT FMOD_System_Update(FMOD_SYSTEM *system) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    s->update();
    return FMOD_OK;
}

FMOD_RESULT FMODX_System_SetRewriteWindow(FMOD_SYSTEM *system, int frames) {
    System *s = open_system(system);
    return s ? s->set_rewrite_window(frames) : FMOD_ERR_INVALID_HANDLE;
}

FMOD_RESULT FMODX_System_Rewrite(FMOD_SYSTEM *system, unsigned long long from_frame,
                                 unsigned long long *start, int *frames) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    // The handle is judged before the pointers, so a call wrong in both ways reports the handle's
    // error.
    if (!start || !frames) return FMOD_ERR_INVALID_PARAM;
    // uint64_t need not be the same type as unsigned long long (on 64-bit Linux it is unsigned
    // long), so the System fills a local and the value is then converted into *start.
    uint64_t at = 0;
    r = s->rewrite(from_frame, &at, frames);
    *start = at;
    return r;
}

FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM *system) {
    // open_system lets a system that was created but never initialised be closed as well.
    System *s = open_system(system);
    if (!s) return FMOD_ERR_INVALID_HANDLE;
    s->close();
    return FMOD_OK;
}

FMOD_RESULT FMOD_System_CreateStream(FMOD_SYSTEM *system, const char *name, FMOD_MODE mode,
                                     FMOD_CREATESOUNDEXINFO *, FMOD_SOUND **sound) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!name || !sound) return FMOD_ERR_INVALID_PARAM;
    Stream *st = nullptr;
    r = s->create_stream(name, mode, &st);
    // *sound is written only on success; after an error the caller's variable keeps its old value.
    if (r == FMOD_OK) *sound = handle_of<FMOD_SOUND>(st);
    return r;
}

FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM *system, FMOD_CHANNELINDEX channelid,
                                  FMOD_SOUND *sound, FMOD_BOOL paused, FMOD_CHANNEL **channel) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    const Found<Stream> st = find<Stream>(sound);
    // A valid sound of another system is refused like an unknown one, so play only gets streams
    // that its own system owns.
    if (!st || st.system != s) return FMOD_ERR_INVALID_HANDLE;
    if (!channel) return FMOD_ERR_INVALID_PARAM;
    Channel *ch = nullptr;
    // Any non-zero FMOD_BOOL counts as paused.
    r = s->play(st.object, channelid, paused != 0, &ch);
    if (r == FMOD_OK) *channel = handle_of<FMOD_CHANNEL>(ch);
    return r;
}

FMOD_RESULT FMOD_Channel_SetVolume(FMOD_CHANNEL *channel, float volume) {
    const Found<Channel> ch = find<Channel>(channel);
    if (!ch) return FMOD_ERR_INVALID_HANDLE;
    // The lookup gives both the owning system and the channel's index, so the C call needs no
    // system handle.
    return ch.system->set_volume(ch.index, volume);
}

// The group's name is ignored.
FMOD_RESULT FMOD_System_CreateChannelGroup(FMOD_SYSTEM *system, const char *,
                                           FMOD_CHANNELGROUP **channelgroup) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!channelgroup) return FMOD_ERR_INVALID_PARAM;
    Group *g = nullptr;
    r = s->create_group(&g);
    if (r == FMOD_OK) *channelgroup = handle_of<FMOD_CHANNELGROUP>(g);
    return r;
}

FMOD_RESULT FMOD_System_CreateDSPByType(FMOD_SYSTEM *system, FMOD_DSP_TYPE type, FMOD_DSP **dsp) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!dsp) return FMOD_ERR_INVALID_PARAM;
    Unit *u = nullptr;
    r = s->create_unit(type, &u);
    if (r == FMOD_OK) *dsp = handle_of<FMOD_DSP>(u);
    return r;
}

FMOD_RESULT FMOD_System_AddDSP(FMOD_SYSTEM *system, FMOD_DSP *dsp,
                               FMOD_DSPCONNECTION **connection) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    const Found<Unit> u = find<Unit>(dsp);
    if (!u || u.system != s) return FMOD_ERR_INVALID_HANDLE;
    Connection *conn = nullptr;
    // Place 0 is the system itself; channels come after it (see FMOD_Channel_AddDSP). The
    // connection is optional: with a null pointer, attach is told that none is wanted.
    r = s->attach(u.object, 0, connection ? &conn : nullptr);
    if (r == FMOD_OK && connection) *connection = handle_of<FMOD_DSPCONNECTION>(conn);
    return r;
}

FMOD_RESULT FMOD_Channel_AddDSP(FMOD_CHANNEL *channel, FMOD_DSP *dsp,
                                FMOD_DSPCONNECTION **connection) {
    const Found<Channel> ch = find<Channel>(channel);
    if (!ch) return FMOD_ERR_INVALID_HANDLE;
    const Found<Unit> u = find<Unit>(dsp);
    if (!u || u.system != ch.system) return FMOD_ERR_INVALID_HANDLE;
    Connection *conn = nullptr;
    // Channel indexes are shifted by one because 0 stands for the system: channel 0 attaches at
    // place 1, channel 5 at place 6.
    const FMOD_RESULT r = ch.system->attach(u.object, ch.index + 1, connection ? &conn : nullptr);
    if (r == FMOD_OK && connection) *connection = handle_of<FMOD_DSPCONNECTION>(conn);
    return r;
}

FMOD_RESULT FMOD_DSP_GetActive(FMOD_DSP *dsp, FMOD_BOOL *active) {
    const Found<Unit> u = find<Unit>(dsp);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    // Active here means attached: the answer below comes from System::attached alone, as 1 or 0.
    if (!active) return FMOD_ERR_INVALID_PARAM;
    *active = System::attached(u.object) ? 1 : 0;
    return FMOD_OK;
}

FMOD_RESULT FMOD_DSP_Remove(FMOD_DSP *dsp) {
    const Found<Unit> u = find<Unit>(dsp);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    return u.system->detach(u.object);
}

FMOD_RESULT FMOD_DSP_SetParameter(FMOD_DSP *dsp, int index, float value) {
    const Found<Unit> u = find<Unit>(dsp);
    if (!u) return FMOD_ERR_INVALID_HANDLE;
    // The index and value go on unchecked; set_parameter judges them, and its result is returned
    // as it is.
    return System::set_parameter(u.object, index, value);
}

FMOD_RESULT FMODX_System_GetStats(FMOD_SYSTEM *system, FMODX_STATS *stats) {
    System *s = nullptr;
    FMOD_RESULT r = live_system(system, &s);
    if (r != FMOD_OK) return r;
    if (!stats) return FMOD_ERR_INVALID_PARAM;
    s->stats(stats);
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
