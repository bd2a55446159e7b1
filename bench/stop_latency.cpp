// Measures how fast keplu stops: it searches TREE in a pseudo-terminal,
// one key is pressed once its status line has named DIRS directories (the
// search well under way, in a tree of any shape), and the time from the
// key to the total line is taken.  Prints the median of TRIES tries in
// milliseconds, and each try.
//
//   stop_latency KEPLU TREE LIST TRIES DIRS
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The word that leads every status line, one for each directory entered.
const std::string searching = "\xe6\xa4\x9c\xe7\xb4\xa2\xe4\xb8\xad\xe2\x80\xa6";

// How often text stands in screen.
long count_of(const std::string &screen, const std::string &text)
{
    long n = 0;
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1))
        n++;
    return n;
}

// Reads what the terminal shows until text has appeared times times, or
// timeout_ms pass.
bool read_until(int fd, std::string &screen, const std::string &text, int timeout_ms,
                long times = 1)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    long seen = 0; // in what was cut off the screen
    while (seen + count_of(screen, text) < times) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now())
                       .count();
        if (left <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        // Keep only the tail, counting what is cut off: the text looked
        // for is short.
        screen.append(buf, (size_t)n);
        if (screen.size() > 1 << 16) {
            size_t cut = screen.size() - 4096;
            size_t last = screen.rfind(text, cut);
            if (last != std::string::npos) {
                seen += count_of(screen.substr(0, last + text.size()), text);
                screen.erase(0, last + text.size());
            }
        }
    }
    return true;
}

// One try: the milliseconds from the key to the total line, or -1.
double one_try(const char *keplu, const std::string &tree, const std::string &list, long dirs)
{
    unlink(list.c_str());
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string p = "-p" + tree, f = "-f" + list;
        execl(keplu, keplu, p.c_str(), f.c_str(), (char *)nullptr);
        _exit(127);
    }
    std::string screen;
    double ms = -1;
    if (read_until(master, screen, searching, 20000, dirs)) {
        screen.clear();
        auto pressed = clock_type::now();
        if (write(master, "x", 1) == 1 && read_until(master, screen, "\xe7\xb7\x8f\xe6\x95\xb0:", 20000))
            ms = std::chrono::duration<double, std::milli>(clock_type::now() - pressed).count();
    }
    // The delete question may follow when nothing was listed yet.
    if (write(master, "n", 1) < 0) {
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(master);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6 || std::atol(argv[5]) < 1) {
        std::fprintf(stderr, "usage: stop_latency KEPLU TREE LIST TRIES DIRS\n");
        return 2;
    }
    std::vector<double> times;
    for (int i = 0; i < std::atoi(argv[4]); i++) {
        double ms = one_try(argv[1], argv[2], argv[3], std::atol(argv[5]));
        if (ms < 0) {
            std::fprintf(stderr, "try %d: no total line after the key\n", i + 1);
            return 1;
        }
        times.push_back(ms);
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%.2f", sorted[sorted.size() / 2]);
    for (double t : times)
        std::printf(" %.2f", t);
    std::printf("\n");
    return 0;
}
