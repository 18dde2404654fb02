// The synthesizer library, found at run time: where it is missing or is not
// the library it should be, one line that names the Debian package to install.
#include "fluidsynth.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

}  // namespace
