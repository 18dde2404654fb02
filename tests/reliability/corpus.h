// corpus.h - the bad and odd sound files the music box must survive, made on
// the spot, each with the outcome the audio library owes it.
//
// A case either plays (its stream opens and sounds as the file says: pitch,
// length, loop) or is refused at FMOD_System_CreateStream with one result
// code.  The playable files carry a test signal that makes a wrong pitch, a
// wrong loop length or a dropped wrap visible in a render.
#ifndef RELIABILITY_CORPUS_H
#define RELIABILITY_CORPUS_H

#include <string>
#include <vector>

namespace corpus {

// The test signal of a playable file: the first quarter of the loop is
// silent, the rest a sine of kToneHz at amplitude kToneAmp (full scale 1.0).
// The silent-to-loud edge marks the start of every pass of the loop.
constexpr double kToneHz = 441.0;
constexpr double kToneAmp = 0.5;

enum class Signal {
    Tone,      // the marked sine over the whole file
    ToneHead,  // the marked sine over the first `frames` frames, silence after (a long file)
    Constant,  // every sample equals `level`
    Garbage,   // holds non-finite or out-of-range samples: the render need only stay sane
};

struct Case {
    std::string name;  // file stem; the file is <dir>/<name>.wav
    std::string what;  // one line for reports
    int code = 0;      // expected result of FMOD_System_CreateStream; 0: it plays
    // For playable cases, what the file says:
    int channels = 0;
    int rate = 0;          // Hz
    long long frames = 0;  // loop length in the file's frames
    Signal signal = Signal::Tone;
    double level = 0.0;           // Signal::Constant
    long long marked_frames = 0;  // Signal::ToneHead: frames of marked sine at the head
    bool kill_fifo = false;  // the path is a FIFO: a stuck open is freed by opening its other end
};

// Writes every case into dir (which must exist and be empty) and returns the
// table.  Throws std::runtime_error when a file cannot be made or libsndfile
// reads a well-formed one back differently from what was written.
std::vector<Case> build(const std::string &dir);

// The marked sine at output frame n of a loop of `frames` frames at `rate` Hz.
double tone_at(long long n, long long frames, int rate);

}  // namespace corpus

#endif
