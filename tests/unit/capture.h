// capture.h - running a piece of the program with its standard output or
// error captured, in this process or in a child that may end the process.
#ifndef MUSICBOX_CAPTURE_H
#define MUSICBOX_CAPTURE_H

#include <functional>
#include <string>
#include <vector>

// Runs `body` with file descriptor `fd` (1 or 2) sent to a temporary file;
// returns what was written.  The C streams are flushed on both sides.
std::string capture_fd(int fd, const std::function<void()> &body);

struct ChildRun {
    int status = -1;                      // exit status as the parent sees it, -1 if killed
    std::string out;                      // the child's standard output
    std::vector<std::string> call_names;  // the double's calls, in order, as the child ended
};

// Runs `body` in a forked child with standard output captured; a body that
// returns ends the child with exit(0).
ChildRun run_in_child(const std::function<void()> &body);

// Splits text into lines without their newlines; a last line without a
// newline is kept.
std::vector<std::string> split_lines(const std::string &text);

#endif
