/* fmod.h - the C interface of the music box's audio library.
 *
 * One system object owns an output, a fixed set of channels, looping disk
 * streams and effect units.  Every handle is an opaque pointer to one of the
 * system's own live objects; every call checks its handles and returns an
 * FMOD_RESULT, FMOD_OK (0) on success.  All calls are made from one thread,
 * the program's (the "API thread"); the library mixes and streams on threads
 * of its own.
 */
#ifndef FMOD_H
#define FMOD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FMOD_SYSTEM FMOD_SYSTEM;
typedef struct FMOD_SOUND FMOD_SOUND;
typedef struct FMOD_CHANNEL FMOD_CHANNEL;
typedef struct FMOD_CHANNELGROUP FMOD_CHANNELGROUP;
typedef struct FMOD_DSP FMOD_DSP;
typedef struct FMOD_DSPCONNECTION FMOD_DSPCONNECTION;
typedef struct FMOD_CREATESOUNDEXINFO FMOD_CREATESOUNDEXINFO;

typedef int FMOD_BOOL;
typedef unsigned int FMOD_MODE;
typedef unsigned int FMOD_INITFLAGS;
typedef int FMOD_CHANNELINDEX;

/* Result codes.  Only the codes this library returns are named; the
 * numbering runs from 0 to 87. */
typedef enum FMOD_RESULT {
    FMOD_OK = 0,
    FMOD_ERR_CHANNEL_ALLOC = 10,  /* no free channel */
    FMOD_ERR_FILE_BAD = 19,       /* cannot read the file (a directory, no permission, I/O error) */
    FMOD_ERR_FILE_EOF = 22,       /* the file ends inside essential data, or holds no frames */
    FMOD_ERR_FILE_NOTFOUND = 23,  /* no such path */
    FMOD_ERR_FORMAT = 25,         /* not audio, or a format we cannot decode */
    FMOD_ERR_INITIALIZED = 33,    /* the call is not allowed once the system is initialised */
    FMOD_ERR_INVALID_HANDLE = 36, /* null, closed or unknown handle */
    FMOD_ERR_INVALID_PARAM = 37,  /* null out-pointer or bad argument */
    FMOD_ERR_MEMORY = 42,         /* memory exhausted */
    FMOD_ERR_OUTPUT_INIT = 60,    /* the output could not be started (no sound server) */
    FMOD_ERR_PLUGIN_MISSING = 66, /* no such output or unit type */
    FMOD_ERR_UNINITIALIZED = 79,  /* the call needs an initialised system */
    FMOD_RESULT_LAST = 87,
    FMOD_RESULT_FORCEINT = 65536
} FMOD_RESULT;

typedef enum FMOD_OUTPUTTYPE {
    FMOD_OUTPUTTYPE_NOSOUND = 2,       /* real-time mixing, the result dropped */
    FMOD_OUTPUTTYPE_WAVWRITER_NRT = 5, /* one block per update, appended to a WAV file */
    FMOD_OUTPUTTYPE_PULSEAUDIO = 13,   /* the desktop's sound server through libpulse */
    FMOD_OUTPUTTYPE_FORCEINT = 65536
} FMOD_OUTPUTTYPE;

typedef enum FMOD_DSP_TYPE {
    FMOD_DSP_TYPE_LOWPASS = 3,
    FMOD_DSP_TYPE_HIGHPASS = 5,
    FMOD_DSP_TYPE_COMPRESSOR = 17,
    FMOD_DSP_TYPE_FORCEINT = 65536
} FMOD_DSP_TYPE;

/* Mode bits for FMOD_System_CreateStream.  Unknown bits are ignored. */
#define FMOD_LOOP_NORMAL 0x00000002u
#define FMOD_2D 0x00000008u
#define FMOD_HARDWARE 0x00000020u

#define FMOD_CHANNEL_FREE (-1)

/* Lowpass and highpass parameters. */
#define FMOD_DSP_FILTER_CUTOFF 0
#define FMOD_DSP_FILTER_RESONANCE 1
/* Compressor parameters. */
#define FMOD_DSP_COMPRESSOR_THRESHOLD 0
#define FMOD_DSP_COMPRESSOR_ATTACK 1
#define FMOD_DSP_COMPRESSOR_RELEASE 2
#define FMOD_DSP_COMPRESSOR_GAINMAKEUP 3

/* The system. */
FMOD_RESULT FMOD_System_Create(FMOD_SYSTEM **system);
FMOD_RESULT FMOD_System_SetOutput(FMOD_SYSTEM *system, FMOD_OUTPUTTYPE output);
/* For FMOD_OUTPUTTYPE_WAVWRITER_NRT, extradriverdata is the path (const char *)
 * of the WAV file to write. */
FMOD_RESULT FMOD_System_Init(FMOD_SYSTEM *system, int maxchannels, FMOD_INITFLAGS flags,
                             void *extradriverdata);
FMOD_RESULT FMOD_System_Update(FMOD_SYSTEM *system);
FMOD_RESULT FMOD_System_Close(FMOD_SYSTEM *system);

/* Streams, channels and groups. */
FMOD_RESULT FMOD_System_CreateStream(FMOD_SYSTEM *system, const char *name, FMOD_MODE mode,
                                     FMOD_CREATESOUNDEXINFO *exinfo, FMOD_SOUND **sound);
FMOD_RESULT FMOD_System_PlaySound(FMOD_SYSTEM *system, FMOD_CHANNELINDEX channelid,
                                  FMOD_SOUND *sound, FMOD_BOOL paused, FMOD_CHANNEL **channel);
FMOD_RESULT FMOD_Channel_SetVolume(FMOD_CHANNEL *channel, float volume);
FMOD_RESULT FMOD_System_CreateChannelGroup(FMOD_SYSTEM *system, const char *name,
                                           FMOD_CHANNELGROUP **channelgroup);

/* Effect units. */
FMOD_RESULT FMOD_System_CreateDSPByType(FMOD_SYSTEM *system, FMOD_DSP_TYPE type, FMOD_DSP **dsp);
FMOD_RESULT FMOD_System_AddDSP(FMOD_SYSTEM *system, FMOD_DSP *dsp, FMOD_DSPCONNECTION **connection);
FMOD_RESULT FMOD_Channel_AddDSP(FMOD_CHANNEL *channel, FMOD_DSP *dsp,
                                FMOD_DSPCONNECTION **connection);
FMOD_RESULT FMOD_DSP_GetActive(FMOD_DSP *dsp, FMOD_BOOL *active);
FMOD_RESULT FMOD_DSP_Remove(FMOD_DSP *dsp);
FMOD_RESULT FMOD_DSP_SetParameter(FMOD_DSP *dsp, int index, float value);

#ifdef __cplusplus
}
#endif

#endif /* FMOD_H */
