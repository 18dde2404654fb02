// peak.cpp - a program's own peak resident memory, without its parent's.
//
//   bench_peak CMD [ARGS...]
//
// runs CMD with its output dropped and prints "pid=N" at once, then
// "hwm_kib=K" (VmHWM of CMD read at its exit, while its memory still exists)
// and "status=S".  wait4's ru_maxrss does not serve: after a fork it holds the
// parent's resident size as well (a Python parent's 11 MiB for /bin/true).
// The child is traced only to be stopped at its exit; every signal it gets is
// passed on, and SIGTERM or SIGINT sent to this program is passed to it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pid_t g_child = -1;

void forward(int sig) {
    if (g_child > 0) kill(g_child, sig);
}

long hwm_kib(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_peak CMD [ARGS...]\n");
        return 2;
    }
    g_child = fork();
    if (g_child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // Killed with bench_peak, which a killed benchmark run takes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    std::printf("pid=%d\n", int(g_child));
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    long hwm = -1;
    int st = 0;
    bool first = true;
    while (true) {
        if (waitpid(g_child, &st, 0) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) break;
        if (!WIFSTOPPED(st)) continue;
        int sig = WSTOPSIG(st);
        if (first) {  // the stop at exec: ask for the stop at exit
            first = false;
            ptrace(PTRACE_SETOPTIONS, g_child, nullptr,
                   (void *)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
            sig = 0;
        } else if ((st >> 16) == PTRACE_EVENT_EXIT) {
            hwm = hwm_kib(g_child);
            sig = 0;
        } else if (sig == SIGTRAP) {
            sig = 0;
        }
        ptrace(PTRACE_CONT, g_child, nullptr, (void *)(long)sig);
    }
    std::printf("hwm_kib=%ld\nstatus=%d\n", hwm,
                WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    return 0;
}
