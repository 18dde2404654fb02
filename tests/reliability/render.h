// render.h - renders streams through the audio library's file output and
// reads the result back, for the reliability tests.
#ifndef RELIABILITY_RENDER_H
#define RELIABILITY_RENDER_H

#include <string>
#include <vector>

#include "fmod.h"

namespace render {

constexpr int kRate = 44100;  // mix rate of every render, Hz
constexpr int kBlock = 256;   // mixer block, frames

// A system with the file output writing to `wav_path`, at kRate and `block`
// frames.  Every step's result is checked; throws std::runtime_error.
FMOD_SYSTEM *open_file_system(const std::string &wav_path, int channels, int block = kBlock);

// Stereo frames of a WAV file as interleaved floats.
std::vector<float> read_stereo(const std::string &wav_path);

// A fresh temporary directory; removed with everything in it by remove_tree.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &dir);

// Resident set size of this process in bytes (VmRSS).
long long resident_bytes();

}  // namespace render

#endif
