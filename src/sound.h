// sound.h - the music box's sound module: the audio system, the music record
// with its 36 tracks, track volumes and the tracks' effect units.
//
// Everything here runs on the program's one thread (start-up, main loop and
// shutdown); nothing takes a lock.
#ifndef MUSICBOX_SOUND_H
#define MUSICBOX_SOUND_H

#include <fmod.h>

// One track's three effect units.  They are created highpass, compressor,
// lowpass, and none is attached at load.
struct EffectSet {
    FMOD_DSP *highpass;    // DSP type 5; attached and detached by set_highpass_on/off
    FMOD_DSP *lowpass;     // DSP type 3; attached and detached by set_lowpass_on/off
    FMOD_DSP *compressor;  // DSP type 17; created and held, never attached
};

// One loop, playing on its own channel from load until the system closes.
struct Track {
    FMOD_SOUND *sound_handle;  // the loop's open stream
    float volume;              // last volume given to the channel: 0.0 off, ON_VOLUME on
                               // (1.0 only while loading); never read back from the library
    FMOD_CHANNEL *channel;     // the channel that plays the stream for the whole run
    EffectSet effects;         // the track's own effect units
};

// The whole mix.  A plain value: copying it copies handles, not ownership.
struct MusicBox {
    FMOD_CHANNELGROUP *flute_group;     // "all_flute"
    FMOD_CHANNELGROUP *delay_group;     // "all_delay"
    FMOD_CHANNELGROUP *organ_group;     // "all_organ"
    FMOD_CHANNELGROUP *shamisen_group;  // "all_shamisen"
    FMOD_CHANNELGROUP *tune_group;      // "tune_plus_bass"
    FMOD_DSP *main_compressor;          // compressor on the master output
    Track beat;
    Track bass[7];  // bass lines 1 to 7, index 0 is bass line 1
    Track flute[7];
    Track delay[7];
    Track organ[7];
    Track shamisen[7];
};

// A track's on-volume: 0.98 as a float, bit pattern 0x3F7AE148.  Off is 0.0.
inline constexpr float ON_VOLUME = 0.98f;

// The one audio system of the run; null until init_sound_system.
extern FMOD_SYSTEM *sound_system;
// The module's own music record, all zeros until init_and_play_music fills it.
extern MusicBox music;

// The result check.  Returns only when result is 0; otherwise prints
// "FMOD error <code> in <file>:<line> <text>" on standard output and ends the
// process with exit status -1 through exit(), so buffered output is written.
void ERRCHECK_DEBUG(int result, const char *file, int line);
// The description of a result code; "Unknown error." outside 0..87.
const char *fmod_error_text(int result);

// The audio system.  init_sound_system is called once by main before loading,
// update_music on every pass of the main loop, shutdown_sound_system once
// after the loop.
void init_fmod(FMOD_SYSTEM **system);
void init_sound_system();
void update_music();
void shutdown_fmod(FMOD_SYSTEM *system);
void shutdown_sound_system();

// Loading, called once by main after init_sound_system.  Fills `music` and
// returns a copy of it.
void initEffectSet(FMOD_SYSTEM *system, EffectSet *effects);
void initTrack(FMOD_SYSTEM *system, Track *track, const char *path);
MusicBox init_and_play_music();

// Volumes: store the new value in track->volume, then send it to the channel;
// the library's answer is ignored.
void switch_volume(Track *track);
void set_volume_on(Track *track);
void set_volume_off(Track *track);
// Bass line `index` (0..6) of the module's `music` on, the six others off;
// any other index silences all seven.
void select_track_bass(int index);

// Effect parameters; every call is checked.
void SetLowpass(FMOD_DSP *dsp, float cutoff_hz, float resonance);
void SetHighpass(FMOD_DSP *dsp, float cutoff_hz, float resonance);
void SetCompressor(FMOD_DSP *dsp, int threshold_db, int attack_ms, int release_ms,
                   int gainmakeup_db);

// Attaching and detaching a track's filter units, going by the library's
// active flag: the program keeps no record of what it attached.
void UpDspTrack(Track *track, FMOD_DSP *dsp);
void DownDsp(FMOD_DSP *dsp);
void set_highpass_on(Track *track);
void set_highpass_off(Track *track);
void set_lowpass_on(Track *track);
void set_lowpass_off(Track *track);

#endif
