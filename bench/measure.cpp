// Runs a command once and writes what it cost to OUT, one line: the wall
// seconds, the CPU seconds (user + system), the peak memory in KiB and the
// most threads it had at one time.  The threads are counted from
// /proc/PID/status every half millisecond while it runs, so a thread that
// lives for less than that may go unseen.
//
//   measure OUT COMMAND [ARGUMENT...]
//
// The command inherits standard input and output; the exit status is the
// command's own (128 + the signal that ended it).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The "Threads:" figure of a running process, or 0 once it is gone.
int threads_of(pid_t pid)
{
    char path[64], line[256];
    std::snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    int n = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Threads:", 8) == 0) {
            n = std::atoi(line + 8);
            break;
        }
    std::fclose(f);
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure OUT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    double start = now();
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0, most = 0;
    rusage usage;
    const timespec pause = {0, 500000};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0) {
            std::perror("wait4");
            return 1;
        }
        int n = threads_of(pid);
        if (n > most)
            most = n;
        nanosleep(&pause, nullptr);
    }
    double wall = now() - start;
    double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                 (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    FILE *out = std::fopen(argv[1], "w");
    if (!out || std::fprintf(out, "%.3f %.3f %ld %d\n", wall, cpu, usage.ru_maxrss, most) < 0 ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
