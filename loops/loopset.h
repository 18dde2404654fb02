// The set of 36 loops the music box plays: their file names, how each is
// rendered, and the finishing step that makes every loop sit at its level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "score.h"
#include "synth.h"

namespace loops {

// How a family is equalised to sit in the set: a low cut or shelf, a dip where the
// families pile up, and a high shelf for presence and air (0 dB: none).
struct Eq {
    double low_cut_hz = 0.0;
    double low_shelf_db = 0.0;  // under 100 Hz
    double dip_hz = 0.0, dip_db = 0.0;
    double shelf_hz = 0.0, shelf_db = 0.0;
    double air_db = 0.0;  // a second shelf, over 8 kHz
};

struct LoopEntry {
    std::string name;   // file name, e.g. "basse3.wav"
    double lufs;        // loudness the loop is levelled to...
    double floor_lufs;  // ...or as low as this, when its peaks would need more than gentle limiting
    double peak_db;     // no sample above this, dBFS
    Stereo (*render)(int which);
    int which;                              // line number passed to render, 0..6
    std::vector<Note> (*notes)(int which);  // the line's notes, or null (beat, delays, organs)
    Eq eq;
};

// The 36 loops in the music box's loading order.
const std::vector<LoopEntry> &loop_set();

// Limiting a loop's highest peak by more than this is no longer gentle.
constexpr double kMaxLimitDb = 4.0;

// Renders one loop, folds its tail onto its start and brings it to its
// level: exactly kLoopFrames frames, peak under its ceiling.
Stereo make_loop(const LoopEntry &entry);

// Brings a loop to `lufs`, or lower, down to `floor_lufs`, if its peaks
// would otherwise need more than kMaxLimitDb of limiting (sparse lines and
// sharp attacks); then a look-ahead limiter keeps every peak under `peak_db`.
void finish(Stereo &loop, double lufs, double floor_lufs, double peak_db);

// Interleaved 16-bit samples, rounded to nearest.
std::vector<int16_t> to_pcm16(const Stereo &loop);

}  // namespace loops
