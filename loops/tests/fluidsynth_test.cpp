// The synthesizer library, found at run time: where it is missing or is not
// the library it should be, one line that names the Debian package to install.
#include "fluidsynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "gm.h"

namespace {

struct MissingCase {
    const char *library;
    const char *named;  // what the message must name beside the package
};

class SynthLibrary : public ::testing::TestWithParam<MissingCase> {};

TEST_P(SynthLibrary, MissingSaysWhichPackageToInstallInOneLine) {
    const MissingCase &c = GetParam();
    try {
        loops::load_fluidsynth(c.library);
        FAIL() << c.library << " loaded as the synthesizer";
    } catch (const std::runtime_error &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.library), std::string::npos) << what;
        EXPECT_NE(what.find(c.named), std::string::npos) << what;
        EXPECT_NE(what.find("libfluidsynth3"), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loading, SynthLibrary,
    ::testing::Values(
        // Not installed.
        MissingCase{"libfluidsynth-not-installed.so.3", "cannot open shared object file"},
        // A library that is there but holds none of the calls.
        MissingCase{"libsndfile.so.1", "fluid_set_log_function"}),
    [](const auto &info) { return info.index == 0 ? "absent" : "another_library"; });

// One synth plays every part in turn: a part starts in silence, whatever
// the last left sounding. A flute (slow to fade when stopped), struck early,
// which plays each of its notes alone first, and then a note two beats in:
// nothing may sound before that note.
TEST(SoundFontParts, APartStartsInSilence) {
    const loops::GmPart flute{73, false, 0.0f, 0, false, true, true};
    loops::render_gm(flute, {{0.0, 4.0, 76, 0.8f}}, 1.0);
    const loops::Stereo s = loops::render_gm(flute, {{2.0, 1.0, 72, 0.8f}}, 1.0);
    const auto quiet = [](float x) { return x == 0.0f; };
    const long before = static_cast<long>(loops::beats_to_frames(1.0));
    EXPECT_TRUE(std::all_of(s.l.begin(), s.l.begin() + before, quiet));
    EXPECT_TRUE(std::all_of(s.r.begin(), s.r.begin() + before, quiet));
}

}  // namespace
