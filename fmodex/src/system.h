// system.h - the system: what one FMOD_SYSTEM handle names.  And the map of
// the library's threads: where each lives, and what each owns.
//
//   thread              file                  owns
//   API thread          api.cpp, system.cpp,  every FMOD_* call; the System, its
//                       registry.cpp          handles, channels and volume targets;
//                                             the command queue's producer end
//   streaming thread    streamer.cpp          which rings need a refill; starting
//                       (run_streamer)        readers
//   a reader            streamer.cpp          the producer end of the ring of the
//                       (run_reader)          one stream it refills
//   mixing thread       mixer.cpp, run by     mix(), handed(), drain(); the consumer
//                       an output (output.h)  ends of the command queue and of the
//                                             playing rings; every MixChannel, Path
//                                             and RateGroup
//   libpulse main loop  pulse_stream.cpp      the stream's callbacks: the mixing
//                                             thread in the write callback, the
//                                             buffer ladder, grants, latency
//   supervisor          pulse_connection.cpp  the server's main loop and context,
//                                             reconnecting
//                       pulse_standby.cpp     the mixing thread while the server
//                                             is away
//   no-sound pacer      output_nosound.cpp    the mixing thread of that output
//
// The file output (output_wav.cpp) has no thread of its own: the API thread
// mixes, and refills the rings itself (refill_all).  Debug builds check that
// each role stays on one thread but at its hand-overs (thread_role.h).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "fmod.h"
#include "mixer.h"
#include "output.h"
#include "registry.h"
#include "streamer.h"

namespace fmodex {

constexpr int kDefaultRate = 48000;  // Hz
constexpr int kDefaultBlock = 128;   // frames
constexpr int kMaxBlock = 8192;      // frames

// A channel as the API thread sees it.  A channel handle is the address of
// one in its system's array.  API thread.
struct Channel {
    Stream *stream = nullptr;  // the stream it was given
    bool started = false;
};

// Every field is the API thread's, but where it says otherwise.
class System {
public:
    enum State { kCreated, kInitialised, kClosed };
    std::atomic<int> state{kClosed};  // API thread writes; the lookups read

    // Set before init.
    FMOD_OUTPUTTYPE output_type = FMOD_OUTPUTTYPE_PULSEAUDIO;
    int asked_rate = kDefaultRate;
    int asked_block = kDefaultBlock;
    int asked_window = 0;  // frames, for the file output (FMODX_System_SetRewriteWindow)

    // Made at init, freed at close.
    std::unique_ptr<Output> output;
    std::unique_ptr<Mixer> mixer;
    VolumeTargets volumes;  // read by the mixing thread
    std::unique_ptr<Channel[]> channels;
    std::unique_ptr<int[]> path_units;  // active units on each path: 0 master, 1 + channel

    // The channel array as the lookups see it (find<Channel>, any thread).
    std::atomic<Channel *> channels_begin{nullptr};
    std::atomic<int> channel_count{0};

    Handles handles;                    // the objects handed out
    Streamer streamer;                  // real-time systems: the streaming thread and its readers
    std::vector<Stream *> refill_list;  // file output: the streams the API thread has seen

    // Back to a fresh created system.
    void reset();
    // From FMOD_System_Init: the output, the mixer, the channels, streaming.
    FMOD_RESULT init(int maxchannels, void *extradriverdata);
    // Stops every thread and frees everything made at init.
    void shutdown();
    // File output: tops up every stream ring in order.
    void refill_all();
    // Hands a structure change to the mixer (see system.cpp for the wait).
    FMOD_RESULT send(const Command &c);
};

}  // namespace fmodex
