// stereo_file.h - the one reader of stereo sound files for the library's
// tests, the reliability tests, the loops' tests and the benchmarks: a file
// read whole with libsndfile as interleaved floats, full scale +-1.  No test
// framework here; each caller says what a file it cannot read means to it.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

namespace fmodex_test {

struct StereoFile {
    int rate = 0;               // Hz
    std::vector<float> stereo;  // interleaved frames
    std::string error;          // why the file was not read; empty when it was
    long frames() const { return long(stereo.size() / 2); }
};

// Every frame of the stereo file at `path`, as many as it really holds.
inline StereoFile read_stereo_file(const std::string &path) {
    StereoFile r;
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        r.error = path + ": " + sf_strerror(nullptr);
        return r;
    }
    if (info.channels != 2) {
        r.error = path + ": " + std::to_string(info.channels) + " channels, not stereo";
    } else {
        r.rate = info.samplerate;
        r.stereo.resize(size_t(info.frames) * 2);
        r.stereo.resize(size_t(sf_readf_float(f, r.stereo.data(), info.frames)) * 2);
    }
    sf_close(f);
    return r;
}

}  // namespace fmodex_test
