// The set of 36 loops the music box plays: their file names, how each is
// rendered, and the finishing step that makes every loop sit at its level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "score.h"
#include "synth.h"

namespace loops {

struct LoopEntry {
    std::string name;  // file name, e.g. "basse3.wav"
    double rms_db;     // level the loop is normalised to, dBFS...
    double floor_db;   // ...or as low as this, when its peaks would need more than gentle limiting
    Stereo (*render)(int which);
    int which;  // line number passed to render, 0..6
    std::vector<Note> (*notes)(int which);  // the line's notes, or null (beat, delays, organs)
};

// Peak ceiling of every loop, dBFS; a hair under -6 so that rounding to
// 16 bits cannot push a sample over.
constexpr double kPeakDb = -6.1;

// The 36 loops in the music box's loading order.
const std::vector<LoopEntry> &loop_set();

// Limiting a loop's highest peak by more than this is no longer gentle.
constexpr double kMaxLimitDb = 3.0;

// Renders one loop, folds its tail onto its start and brings it to its
// level: exactly kLoopFrames frames, peak under kPeakDb.
Stereo make_loop(const LoopEntry &entry);

// Brings a loop to `rms_db` (RMS over both channels), or lower, down to
// `floor_db`, if its peaks would otherwise need more than kMaxLimitDb of
// limiting (sparse lines and sharp attacks); then a soft limiter keeps every
// peak under kPeakDb.
void finish(Stereo &loop, double rms_db, double floor_db);

// Interleaved 16-bit samples, rounded to nearest.
std::vector<int16_t> to_pcm16(const Stereo &loop);

}  // namespace loops
