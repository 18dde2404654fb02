// system.cpp - a system's life (reset, init, shutdown), the file output's
// refills, and the API thread's end of the command queue.  API thread.
#include "system.h"

#include <time.h>

#include <new>

namespace fmodex {

void System::reset() {
    output_type = FMOD_OUTPUTTYPE_PULSEAUDIO;
    asked_rate = kDefaultRate;
    asked_block = kDefaultBlock;
    asked_window = 0;
}

FMOD_RESULT System::init(int maxchannels, void *extradriverdata) {
    const OutputEntry *entry = find_output(output_type);
    if (!entry) return FMOD_ERR_OUTPUT_INIT;
    std::unique_ptr<Output> out = entry->make();
    out->ask_window(asked_window);
    int rate = asked_rate;
    FMOD_RESULT r = out->open(extradriverdata, &rate);
    if (r != FMOD_OK) return r;

    try {
        volumes.init(maxchannels);
        mixer.reset(new Mixer);
        mixer->init(&volumes, rate, asked_block, maxchannels, out->window_frames(rate));
        channels.reset(new Channel[size_t(maxchannels)]);
        path_units.reset(new int[size_t(maxchannels) + 1]());
    } catch (const std::bad_alloc &) {
        out->stop();
        mixer.reset();
        channels.reset();
        path_units.reset();
        volumes.clear();
        return FMOD_ERR_MEMORY;
    }
    output = std::move(out);
    channels_begin.store(channels.get());
    channel_count.store(maxchannels);
    if (output->realtime()) streamer.start(&handles);
    r = output->start(MixFace(mixer.get()));
    if (r != FMOD_OK) {
        shutdown();
        return r;
    }
    state.store(kInitialised);
    return FMOD_OK;
}

namespace {

// Type 13 is the desktop's sound server.
constexpr OutputEntry kOutputs[] = {
    {FMOD_OUTPUTTYPE_NOSOUND, &make_nosound_output},
    {FMOD_OUTPUTTYPE_WAVWRITER_NRT, &make_wav_output},
    {FMOD_OUTPUTTYPE_PULSEAUDIO, &make_pulse_output},
};

}  // namespace

const OutputEntry *find_output(FMOD_OUTPUTTYPE type) {
    for (const OutputEntry &e : kOutputs)
        if (e.type == type) return &e;
    return nullptr;
}

void System::refill_all() {
    handles.catch_up(refill_list);
    // The rings are topped up in batches of half a ring: one file at a time
    // for long runs (measured faster than topping up every chunk).
    for (Stream *st : refill_list)
        if (st->wants_refill()) st->refill(SIZE_MAX);
}

void System::shutdown() {
    if (output) output->stop();
    streamer.stop(handles);
    channel_count.store(0);
    channels_begin.store(nullptr);
    refill_list.clear();
    handles.clear();
    output.reset();
    mixer.reset();
    channels.reset();
    path_units.reset();
    volumes.clear();
}

// The file output mixes on this thread, so a full queue is drained here; a
// real-time mixer drains it within a block, and the wait for room is bounded
// at about 2 s.
FMOD_RESULT System::send(const Command &c) {
    if (mixer->post(c)) return FMOD_OK;
    if (!output->realtime()) {
        mixer->drain();
        return mixer->post(c) ? FMOD_OK : FMOD_ERR_MEMORY;
    }
    for (int tries = 0; tries < 20000; ++tries) {
        timespec ts{0, 100000};
        nanosleep(&ts, nullptr);
        if (mixer->post(c)) return FMOD_OK;
    }
    return FMOD_ERR_MEMORY;
}

}  // namespace fmodex
