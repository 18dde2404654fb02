/* fmodex_ext.h - calls of our audio library beyond fmod.h, for its tests and
 * benchmarks only (the program includes fmod.h alone).
 *
 * All calls here are made from the API thread, like those of fmod.h.
 */
#ifndef FMODEX_EXT_H
#define FMODEX_EXT_H

#include <stddef.h>

#include "fmod.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before FMOD_System_Init (33 after it).  sample_rate in Hz (8000..192000),
 * taken by the file and no-sound outputs; the sound-server output plays at
 * the server's rate whatever is asked.  block_frames (16..8192) is the mixer's
 * block, taken by every output.  0 for either keeps its default (48000 Hz,
 * 128 frames). */
FMOD_RESULT FMODX_System_SetMixFormat(FMOD_SYSTEM *system, int sample_rate, int block_frames);

typedef struct FMODX_STATS {
    unsigned long long frames_mixed; /* frames the mixer has produced since init */
    unsigned long long underruns;    /* server underflows, plus blocks in which a playing
                                        stream's ring ran dry */
    long long latency_us;            /* playback latency the server reports, in microseconds
                                        (where it reports none, the length it granted);
                                        -1 when unknown (no server, file, no sound) */
    int server_connected;            /* 1 while the sound-server output has a live stream */
    int sample_rate;                 /* the mix rate in Hz (the server's for type 13) */
    int block_frames;                /* the mixer's block in frames */
    unsigned long long reconnects;   /* times the sound-server output came back after a loss */
    /* Key-to-sound latency.  volume_calls counts FMOD_Channel_SetVolume calls that succeeded;
     * volume_calls_applied is the count the mixer had seen when it handed its most recent
     * block to the output.  Both times are CLOCK_MONOTONIC nanoseconds: of the most recent
     * successful FMOD_Channel_SetVolume call, and of the moment the mixer handed to the
     * output the first block that applied it (valid once volume_calls_applied ==
     * volume_calls). */
    unsigned long long volume_calls;
    unsigned long long volume_calls_applied;
    long long last_set_volume_ns;
    long long last_volume_applied_ns;
    /* Memory of the open streams, in bytes: their rings and their read and conversion
     * buffers (what grows with the number of streams, not with the files' lengths). */
    unsigned long long stream_bytes;
    int streams;                 /* open streams */
    int channels_playing;        /* channels the mixer is playing */
    long long buffer_us;         /* the buffer the sound-server output asks the server for, in
                                    microseconds (it grows after the server runs dry and comes
                                    back down after a calm stretch); -1 when there is no live
                                    stream or another output */
    long long buffer_granted_us; /* the target length the server granted for that request,
                                    read back from it, in microseconds; -1 as buffer_us */
    unsigned long long server_underflows; /* of underruns, those the server reported */
} FMODX_STATS;

/* An initialised system's figures (79 before init, 36 after close).  Cheap: a
 * few atomic loads, and a walk over the streams for stream_bytes. */
FMOD_RESULT FMODX_System_GetStats(FMOD_SYSTEM *system, FMODX_STATS *stats);

/* Before FMOD_System_Init (33 after it).  The file output keeps a window of
 * the last `frames` frames mixed (0..192000; 0, the default, keeps none) that
 * FMODX_System_Rewrite mixes again; the other outputs keep the window they
 * need themselves. */
FMOD_RESULT FMODX_System_SetRewriteWindow(FMOD_SYSTEM *system, int frames);

/* The file output with a window: mixes its frames from from_frame to the last
 * one written again, every FMOD_Channel_SetVolume call so far taking effect at
 * from_frame (its ramp starting there), writes them over the file's, and goes
 * on from there as if the calls had been made at from_frame.  A from_frame
 * before the window starts at its first frame.  *start is the first frame
 * rewritten, *frames how many (0 when from_frame is at or past the end).
 * FMOD_ERR_PLUGIN_MISSING without a window or on another output. */
FMOD_RESULT FMODX_System_Rewrite(FMOD_SYSTEM *system, unsigned long long from_frame,
                                 unsigned long long *start, int *frames);

/* Bytes one stream holds (ring and buffers); 36 or 37 on bad handles. */
FMOD_RESULT FMODX_Sound_GetMemory(FMOD_SOUND *sound, unsigned long long *bytes);

#ifdef __cplusplus
}
#endif

#endif /* FMODEX_EXT_H */
