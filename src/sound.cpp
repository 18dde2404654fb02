// sound.cpp - the sound module: the audio system and the result check, the
// music record and its loading, track volumes, effect units and their
// parameters.
//
// Every function here runs on the program's one thread.  Every audio-library
// call is checked right after it returns, except FMOD_System_Update,
// FMOD_System_Close and FMOD_Channel_SetVolume, whose results are ignored.
#include "sound.h"

#include <cstdio>
#include <cstdlib>

// Reports name this file by its base name, never by a build path.
#ifdef __FILE_NAME__
#define SOUND_SOURCE_NAME __FILE_NAME__
#else
#define SOUND_SOURCE_NAME "sound.cpp"
#endif

// Each use stands on its own line so that a report names the failing call.
#define CHECK(call) ERRCHECK_DEBUG((call), SOUND_SOURCE_NAME, __LINE__)

FMOD_SYSTEM *sound_system = nullptr;
MusicBox music = {};

// ---------------------------------------------------------------------------
// Result texts, indexed by result code.  Rows 1 to 87 end in one space, so a
// report line ends with it before the newline.

static const char *const error_texts[88] = {
    /*  0 */ "No errors.",
    /*  1 */ "The resource is already locked by an earlier call. ",
    /*  2 */ "The function was given arguments that are not valid for this use. ",
    /*  3 */ "The disc drive could not be opened or initialized. ",
    /*  4 */ "The disc drive reported a fault. ",
    /*  5 */ "There is no disc in the drive. ",
    /*  6 */ "The disc drive gave an answer that could not be understood. ",
    /*  7 */ "A track could not be read from the disc. ",
    /*  8 */ "The channel was taken over by another sound and can no longer be used. ",
    /*  9 */ "A digital signal processing unit reported a failure. ",
    /* 10 */ "Error trying to allocate a channel. ",
    /* 11 */ "The effect units could not be connected as asked. ",
    /* 12 */ "The effect unit refused the format of the signal it was given. ",
    /* 13 */ "This effect unit type cannot be used in the way asked for. ",
    /* 14 */ "The effect unit is not connected to the given input or output. ",
    /* 15 */ "Connecting these effect units would make a loop in the signal path. ",
    /* 16 */ "The effect unit has no connections to work with. ",
    /* 17 */ "The effect unit type was not found among the known types. ",
    /* 18 */ "The file is not in the order or shape that was expected. ",
    /* 19 */ "Error loading file. ",
    /* 20 */ "The file could not be opened. ",
    /* 21 */ "The file could not be read. ",
    /* 22 */
    "End of file unexpectedly reached while trying to read essential data (truncated data?). ",
    /* 23 */ "File not found. ",
    /* 24 */ "The file could not be moved to the requested position. ",
    /* 25 */ "Unsupported file or audio format. ",
    /* 26 */ "A web address could not be reached or read. ",
    /* 27 */ "The network server refused access to the resource. ",
    /* 28 */ "The network server reported an error of its own. ",
    /* 29 */ "The network resource was not found on the server. ",
    /* 30 */ "No connection could be made over the network. ",
    /* 31 */ "The network asked for more data than it can carry at once. ",
    /* 32 */ "The network did not answer in time. ",
    /* 33 */ "This call is not allowed once the system has been initialized. ",
    /* 34 */ "The system has already been initialized. ",
    /* 35 */ "The system object is in use by another part of the program. ",
    /* 36 */ "An invalid object handle was used. ",
    /* 37 */ "An invalid parameter was passed to this function. ",
    /* 38 */ "The sound position given is outside the sound. ",
    /* 39 */ "The speaker given is not valid for this setting. ",
    /* 40 */ "The sound is being read in the background and is not yet ready. ",
    /* 41 */ "The call made no sense for the object in its present state. ",
    /* 42 */ "Not enough memory or resources. ",
    /* 43 */ "Not enough memory on the sound device. ",
    /* 44 */ "Not enough memory for the sample data. ",
    /* 45 */ "The sound device does not support this feature. ",
    /* 46 */ "The sound device has no hardware voices left. ",
    /* 47 */ "The sound device does not support three-dimensional sound. ",
    /* 48 */ "The sound device does not support the environment settings. ",
    /* 49 */ "The function needs a sound that is not streamed. ",
    /* 50 */ "This call cannot be made on a stream. ",
    /* 51 */ "A reverb setting was given to an object that has none. ",
    /* 52 */ "A needed shared library or driver could not be loaded. ",
    /* 53 */ "The object is not the kind this call works on. ",
    /* 54 */ "The output device could not be allocated. ",
    /* 55 */ "The output device is not ready or has stopped answering. ",
    /* 56 */ "The output device does not support the requested format. ",
    /* 57 */ "The output device could not be given the needed memory. ",
    /* 58 */ "The output device could not be configured for this mode. ",
    /* 59 */ "The output is locked by another program. ",
    /* 60 */ "Error initializing output device. ",
    /* 61 */ "The output has no driver to play through. ",
    /* 62 */ "The output rejected data in a format it cannot play. ",
    /* 63 */ "The output could not be started. ",
    /* 64 */ "Too many channels were asked of the output. ",
    /* 65 */ "The plugin reported a failure. ",
    /* 66 */ "A requested output, dsp unit type or codec was not available. ",
    /* 67 */ "The plugin needs a resource that is missing. ",
    /* 68 */ "The plugin was built for another version of the library. ",
    /* 69 */ "The recording device could not be used. ",
    /* 70 */ "Reverb was asked for on a channel that cannot have it. ",
    /* 71 */ "The sub-sound is already in use elsewhere. ",
    /* 72 */ "The sub-sound could not be allocated. ",
    /* 73 */ "The sound's tag data could not be found. ",
    /* 74 */ "The operation is not possible on a sub-sound. ",
    /* 75 */ "The tag was not found in the sound. ",
    /* 76 */ "Too many three-dimensional polygons or vertices were given. ",
    /* 77 */ "The sound has no sub-sounds. ",
    /* 78 */ "The sound holds no tags. ",
    /* 79 */ "This call needs an initialized system. ",
    /* 80 */ "The function is not supported in this build. ",
    /* 81 */ "This call is only available on another platform. ",
    /* 82 */ "The version of this file or plugin does not match the library. ",
    /* 83 */ "The event system has not been initialized. ",
    /* 84 */ "The event system reported an internal failure. ",
    /* 85 */ "An event could not be started because its limit was reached. ",
    /* 86 */ "The event data could not be understood. ",
    /* 87 */
    "The requested event, event group, event category or event property could not be found. ",
};

const char *fmod_error_text(int result) {
    if (static_cast<unsigned>(result) > 87u) return "Unknown error.";
    return error_texts[result];
}

void ERRCHECK_DEBUG(int result, const char *file, int line) {
    if (result == 0) return;
    std::printf("FMOD error %d in %s:%d %s\n", result, file, line, fmod_error_text(result));
    std::exit(-1);
}

// ---------------------------------------------------------------------------
// The audio system.

void init_fmod(FMOD_SYSTEM **system) {
    std::printf("init...\n");
    CHECK(FMOD_System_Create(system));
    std::printf("... FMOD system\n");
    CHECK(FMOD_System_SetOutput(*system, FMOD_OUTPUTTYPE_PULSEAUDIO));
    std::printf("... FMOD output\n");
    // As many channels as the music record plays at once.
    CHECK(FMOD_System_Init(*system, 36, 0, nullptr));
    std::printf("... FMOD inited\n");
}

void init_sound_system() {
    init_fmod(&sound_system);
}

// Called on every pass of the main loop, which never sleeps.
void update_music() {
    FMOD_System_Update(sound_system);
}

void shutdown_fmod(FMOD_SYSTEM *system) {
    FMOD_System_Close(system);
}

void shutdown_sound_system() {
    shutdown_fmod(sound_system);
}

// ---------------------------------------------------------------------------
// Loading.

// Opened as looping streams read from disk while they play.
static constexpr FMOD_MODE track_mode = FMOD_LOOP_NORMAL | FMOD_2D | FMOD_HARDWARE;  // 0x2A

static const char *const beat_path = "./rededadudizudora/beat.wav";
static const char *const bass_paths[7] = {
    "./rededadudizudora/basse1.wav", "./rededadudizudora/basse2.wav",
    "./rededadudizudora/basse3.wav", "./rededadudizudora/basse4.wav",
    "./rededadudizudora/basse5.wav", "./rededadudizudora/basse6.wav",
    "./rededadudizudora/basse7.wav",
};
static const char *const delay_paths[7] = {
    "./rededadudizudora/delay1.wav", "./rededadudizudora/delay2.wav",
    "./rededadudizudora/delay3.wav", "./rededadudizudora/delay4.wav",
    "./rededadudizudora/delay5.wav", "./rededadudizudora/delay6.wav",
    "./rededadudizudora/delay7.wav",
};
static const char *const flute_paths[7] = {
    "./rededadudizudora/flute1.wav", "./rededadudizudora/flute2.wav",
    "./rededadudizudora/flute3.wav", "./rededadudizudora/flute4.wav",
    "./rededadudizudora/flute5.wav", "./rededadudizudora/flute6.wav",
    "./rededadudizudora/flute7.wav",
};
static const char *const organ_paths[7] = {
    "./rededadudizudora/organ1.wav", "./rededadudizudora/organ2.wav",
    "./rededadudizudora/organ3.wav", "./rededadudizudora/organ4.wav",
    "./rededadudizudora/organ5.wav", "./rededadudizudora/organ6.wav",
    "./rededadudizudora/organ7.wav",
};
static const char *const shamisen_paths[7] = {
    "./rededadudizudora/shamisen1.wav", "./rededadudizudora/shamisen2.wav",
    "./rededadudizudora/shamisen3.wav", "./rededadudizudora/shamisen4.wav",
    "./rededadudizudora/shamisen5.wav", "./rededadudizudora/shamisen6.wav",
    "./rededadudizudora/shamisen7.wav",
};

// Created, not attached, and with no parameter set.  The order (highpass,
// compressor, lowpass) is not the field order.
void initEffectSet(FMOD_SYSTEM *system, EffectSet *effects) {
    CHECK(FMOD_System_CreateDSPByType(system, FMOD_DSP_TYPE_HIGHPASS, &effects->highpass));
    CHECK(FMOD_System_CreateDSPByType(system, FMOD_DSP_TYPE_COMPRESSOR, &effects->compressor));
    CHECK(FMOD_System_CreateDSPByType(system, FMOD_DSP_TYPE_LOWPASS, &effects->lowpass));
}

// The loop starts sounding at the library's initial volume when it is played
// and stays audible until the mute at the end: no volume is set before it.
void initTrack(FMOD_SYSTEM *system, Track *track, const char *path) {
    CHECK(FMOD_System_CreateStream(system, path, track_mode, nullptr, &track->sound_handle));
    std::printf("... track '%s' loaded\n", path);
    track->volume = 1.0f;
    CHECK(
        FMOD_System_PlaySound(system, FMOD_CHANNEL_FREE, track->sound_handle, 0, &track->channel));
    std::printf("... track playing\n");
    initEffectSet(system, &track->effects);
    std::printf("... init effects\n");
    track->volume = 0.0f;
    FMOD_Channel_SetVolume(track->channel, 0.0f);
}

static void init_tracks(Track tracks[7], const char *const paths[7]) {
    for (int i = 0; i < 7; ++i) initTrack(sound_system, &tracks[i], paths[i]);
}

// The tracks start one after another as they are opened; nothing realigns
// them.  The delays are loaded before the flutes though stored after them.
MusicBox init_and_play_music() {
    initTrack(sound_system, &music.beat, beat_path);
    music.beat.volume = ON_VOLUME;
    FMOD_Channel_SetVolume(music.beat.channel, ON_VOLUME);

    // Created and held; no channel is ever put in a group.
    CHECK(FMOD_System_CreateChannelGroup(sound_system, "tune_plus_bass", &music.tune_group));
    CHECK(FMOD_System_CreateChannelGroup(sound_system, "all_flute", &music.flute_group));
    CHECK(FMOD_System_CreateChannelGroup(sound_system, "all_shamisen", &music.shamisen_group));
    CHECK(FMOD_System_CreateChannelGroup(sound_system, "all_organ", &music.organ_group));
    CHECK(FMOD_System_CreateChannelGroup(sound_system, "all_delay", &music.delay_group));

    init_tracks(music.bass, bass_paths);
    init_tracks(music.delay, delay_paths);
    init_tracks(music.flute, flute_paths);
    init_tracks(music.organ, organ_paths);
    init_tracks(music.shamisen, shamisen_paths);

    CHECK(FMOD_System_CreateDSPByType(sound_system, FMOD_DSP_TYPE_COMPRESSOR,
                                      &music.main_compressor));
    CHECK(FMOD_System_AddDSP(sound_system, music.main_compressor, nullptr));
    // Threshold 0 dB, attack 50 ms, release 500 ms, no make-up gain.
    SetCompressor(music.main_compressor, 0, 50, 500, 0);
    std::printf("... main compressor inited\n");
    return music;
}

// ---------------------------------------------------------------------------
// Volumes.

static void set_track_volume(Track *track, float volume) {
    track->volume = volume;
    FMOD_Channel_SetVolume(track->channel, volume);
}

// Exactly 0.0 (negative zero included) switches on; anything else, NaN
// included, switches off.
void switch_volume(Track *track) {
    set_track_volume(track, track->volume == 0.0f ? ON_VOLUME : 0.0f);
}

void set_volume_on(Track *track) {
    set_track_volume(track, ON_VOLUME);
}

void set_volume_off(Track *track) {
    set_track_volume(track, 0.0f);
}

// Always seven volume calls in bass order, the chosen line at its own place;
// choosing the sounding line leaves it on.
void select_track_bass(int index) {
    for (int j = 0; j < 7; ++j) set_track_volume(&music.bass[j], j == index ? ON_VOLUME : 0.0f);
}

// ---------------------------------------------------------------------------
// Effect parameters.  Values go to the library unchanged.

void SetLowpass(FMOD_DSP *dsp, float cutoff_hz, float resonance) {
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_FILTER_CUTOFF, cutoff_hz));
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_FILTER_RESONANCE, resonance));
}

void SetHighpass(FMOD_DSP *dsp, float cutoff_hz, float resonance) {
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_FILTER_CUTOFF, cutoff_hz));
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_FILTER_RESONANCE, resonance));
}

void SetCompressor(FMOD_DSP *dsp, int threshold_db, int attack_ms, int release_ms,
                   int gainmakeup_db) {
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_COMPRESSOR_THRESHOLD,
                                static_cast<float>(threshold_db)));
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_COMPRESSOR_ATTACK, static_cast<float>(attack_ms)));
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_COMPRESSOR_RELEASE, static_cast<float>(release_ms)));
    CHECK(FMOD_DSP_SetParameter(dsp, FMOD_DSP_COMPRESSOR_GAINMAKEUP,
                                static_cast<float>(gainmakeup_db)));
}

// ---------------------------------------------------------------------------
// Track effect attachment.  An active unit counts as attached, wherever it is.

void UpDspTrack(Track *track, FMOD_DSP *dsp) {
    FMOD_BOOL active = 0;
    CHECK(FMOD_DSP_GetActive(dsp, &active));
    if (active) return;
    CHECK(FMOD_Channel_AddDSP(track->channel, dsp, nullptr));
}

void DownDsp(FMOD_DSP *dsp) {
    FMOD_BOOL active = 0;
    CHECK(FMOD_DSP_GetActive(dsp, &active));
    if (!active) return;
    CHECK(FMOD_DSP_Remove(dsp));
}

void set_highpass_on(Track *track) {
    UpDspTrack(track, track->effects.highpass);
}

void set_highpass_off(Track *track) {
    DownDsp(track->effects.highpass);
}

void set_lowpass_on(Track *track) {
    UpDspTrack(track, track->effects.lowpass);
}

void set_lowpass_off(Track *track) {
    DownDsp(track->effects.lowpass);
}
