// Tests of the fatal-error report on standard error.
#include <gtest/gtest.h>

#include "capture.h"
#include "tools.h"

namespace {

TEST(FatalError, WritesTheMessageVerbatimAndReturns) {
    const std::string a1020(1020, 'a');
    struct Case {
        const char *name;
        std::string message;   // passed through "%s"
        std::string expected;  // everything written to standard error
    } cases[] = {
        {"plain", "Unable to set video mode", "Fatal error: Unable to set video mode\n"},
        {"own newline gives an empty line", "No display\n", "Fatal error: No display\n\n"},
        {"percent signs", "100% %d %s %n", "Fatal error: 100% %d %s %n\n"},
        {"1023 characters whole", a1020 + "bcd", "Fatal error: " + a1020 + "bcd\n"},
        {"1024 characters cut", a1020 + "bcde", "Fatal error: " + a1020 + "...\n"},
        {"long message cut", a1020 + std::string(5000, 'z'), "Fatal error: " + a1020 + "...\n"},
        {"empty", "", "Fatal error: \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool returned = false;
        std::string err = capture_fd(2, [&] {
            fatal_error("%s", c.message.c_str());
            returned = true;
        });
        EXPECT_EQ(err, c.expected);
        EXPECT_TRUE(returned);
    }
}

TEST(FatalError, FormatsItsArguments) {
    std::string err = capture_fd(2, [] {
        fatal_error("Impossible d'initialiser SDL: %s\n", "No available video device");
        fatal_error("%d-%s", -7, "x");
    });
    EXPECT_EQ(err,
              "Fatal error: Impossible d'initialiser SDL: No available video device\n\n"
              "Fatal error: -7-x\n");
}

// A formatter that fails (here on a wide character the C locale cannot write,
// after 1023 characters were stored) is marked as cut, like a long message.
TEST(FatalError, FailedFormatIsMarkedAsCut) {
    const std::string a1100(1100, 'a');
    std::string err = capture_fd(2, [&] { fatal_error("%s%ls", a1100.c_str(), L"\u00e9"); });
    EXPECT_EQ(err, "Fatal error: " + std::string(1020, 'a') + "...\n");
}

}  // namespace
