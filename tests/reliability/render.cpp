// render.cpp - file-output renders and small process helpers for the
// reliability tests.
#include "render.h"

#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "open_system.h"

namespace render {

// The caller owns the system and ends it with FMOD_System_Close before reading the file. The
// output is not real-time: the tests advance it one block with each FMOD_System_Update.
FMOD_SYSTEM *open_file_system(const std::string &wav_path, int channels, int block) {
    const fmodex_test::OpenedSystem opened = fmodex_test::open_system(
        FMOD_OUTPUTTYPE_WAVWRITER_NRT, kRate, block, channels, wav_path.c_str());
    if (opened.failed)
        throw std::runtime_error(std::string(opened.failed) + " gave " +
                                 std::to_string(opened.result));
    return opened.sys;
}

std::vector<float> read_stereo(const std::string &wav_path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(wav_path.c_str(), SFM_READ, &info);
    if (!f)
        throw std::runtime_error("cannot read the render " + wav_path + ": " +
                                 sf_strerror(nullptr));
    if (info.channels != 2) {
        sf_close(f);
        throw std::runtime_error("the render is not stereo");
    }
    std::vector<float> v(static_cast<size_t>(info.frames) * 2);
    const sf_count_t got = sf_readf_float(f, v.data(), info.frames);
    sf_close(f);
    // Drops the tail when fewer frames arrive than the header promised.
    v.resize(static_cast<size_t>(got) * 2);
    return v;
}

std::string make_temp_dir(const char *tag) {
    std::string t =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    // mkdtemp writes the unique name over the six X's in place, so t then holds the real path.
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
}

// Errors go into ec and are ignored, so a failed or repeated removal does not throw; the bad-file
// tests call this at process exit.
void remove_tree(const std::string &dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

long long resident_bytes() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long long kb = 0;
            f >> kb;
            // The kernel gives the figure in kB of 1024 bytes. Without such a line the result is
            // -1.
            return kb * 1024;
        }
        f.ignore(1 << 12, '\n');
    }
    return -1;
}

}  // namespace render
