// capture.cpp - output capture for the unit tests (see capture.h).
#include "capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fake_fmod.h"

namespace {

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

// A single write may take only part of the text, so the loop resumes at the first unsent byte. An
// error drops the rest without a report.
void write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

int log_fd = -1;  // in a child: where the double's call names go at exit

// Runs at exit(), before the C streams are flushed.
void write_call_log() {
    std::string text;
    for (const fake::Call &call : fake::calls()) text += call.name + "\n";
    write_all(log_fd, text);
    close(log_fd);
}

}  // namespace

std::string capture_fd(int fd, const std::function<void()> &body) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Under $TMPDIR, or /tmp without it.
    std::string path = std::filesystem::temp_directory_path() / "musicbox-capture-XXXXXX";
    // mkstemp fills in the six X's in place, so it needs the writable buffer from data().
    int file = mkstemp(path.data());
    if (file < 0) std::abort();
    // With its name gone the file lives only through its descriptors, so nothing stays on disk
    // even if the body ends the process.
    unlink(path.c_str());
    int saved = dup(fd);
    dup2(file, fd);
    body();
    // Text still in the C buffers must go out while fd points at the file; after the restore it
    // would reach the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    // The duplicated descriptor shares one file offset, which the body's output left at the end.
    lseek(file, 0, SEEK_SET);
    std::string text = read_all(file);
    close(file);
    return text;
}

ChildRun run_in_child(const std::function<void()> &body) {
    // Otherwise the child would inherit unflushed text and print it into its own capture.
    std::fflush(stdout);
    std::fflush(stderr);
    int out_pipe[2];
    int log_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(log_pipe) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(out_pipe[0]);
        close(log_pipe[0]);
        dup2(out_pipe[1], 1);
        close(out_pipe[1]);
        log_fd = log_pipe[1];
        // Registered before the body runs, so the names are also sent when the body calls exit
        // itself.
        std::atexit(write_call_log);
        body();
        std::exit(0);
    }
    // read_all returns only once no write end is open, so the parent must give up its own copies
    // first.
    close(out_pipe[1]);
    close(log_pipe[1]);
    ChildRun run;
    run.out = read_all(out_pipe[0]);
    close(out_pipe[0]);
    run.call_names = split_lines(read_all(log_pipe[0]));
    close(log_pipe[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal fails this test and leaves status at -1.
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    return run;
}

// The loop stops when start reaches the end, so "a\n" gives one line, not a trailing empty one,
// while "a\n\nb" gives "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
