// badfiles_tool.cpp - musicbox-badfiles DIR: writes the bad and odd sound
// files into DIR and a table of them, DIR/manifest.tsv, for the end-to-end
// tests and the fuzzer's seed corpus.
//
// manifest.tsv columns: name, expected result code (0: plays), channels,
// rate in Hz, frames, signal (tone, tone_head, constant, garbage), marked
// frames, constant level, description.
#include <cstdio>
#include <exception>
#include <fstream>

#include "corpus.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR (an existing empty directory)\n", argv[0]);
        return 2;
    }
    try {
        const std::string dir = argv[1];
        const auto cases = corpus::build(dir);
        std::ofstream m(dir + "/manifest.tsv");
        static const char *signals[] = {"tone", "tone_head", "constant", "garbage"};
        for (const auto &c : cases)
            m << c.name << '\t' << c.code << '\t' << c.channels << '\t' << c.rate << '\t'
              << c.frames << '\t' << signals[static_cast<int>(c.signal)] << '\t' << c.marked_frames
              << '\t' << c.level << '\t' << c.what << '\n';
        if (!m) throw std::runtime_error("cannot write the manifest");
        std::printf("%zu cases in %s\n", cases.size(), dir.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
