// render.cpp - file-output renders and small process helpers for the
// reliability tests.
#include "render.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "open_system.h"
#include "stereo_file.h"

namespace render {

FMOD_SYSTEM *open_file_system(const std::string &wav_path, int channels, int block) {
    const fmodex_test::OpenedSystem opened = fmodex_test::open_system(
        FMOD_OUTPUTTYPE_WAVWRITER_NRT, kRate, block, channels, wav_path.c_str());
    // `failed` doubles as the flag and the name of the step that went wrong, so it is null on
    // success.
    if (opened.failed)
        throw std::runtime_error(std::string(opened.failed) + " gave " +
                                 std::to_string(opened.result));
    return opened.sys;
}

std::vector<float> read_stereo(const std::string &wav_path) {
    fmodex_test::StereoFile f = fmodex_test::read_stereo_file(wav_path);
    if (!f.error.empty()) throw std::runtime_error("cannot read the render " + f.error);
    // A member of a local is not moved implicitly; without std::move the whole render would be
    // copied.
    return std::move(f.stereo);
}

std::string make_temp_dir(const char *tag) {
    // mkdtemp overwrites the six X's in place, so t must be writable and ends up holding the real
    // name.
    std::string t =
        (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
}

void remove_tree(const std::string &dir) {
    std::error_code ec;
    // The error_code overload reports failure without throwing; the tests call this from an atexit
    // handler, where an escaping exception would terminate the process.
    std::filesystem::remove_all(dir, ec);
}

long long resident_bytes() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long long kb = 0;
            f >> kb;
            // The kernel reports kB: 2048 becomes 2097152 bytes.
            return kb * 1024;
        }
        // Drops the rest of the line, so the next key read is a line's first word.
        f.ignore(1 << 12, '\n');
    }
    return -1;
}

}  // namespace render
