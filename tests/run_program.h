// Runs the built keplu with words, standard input from bytes, and its
// standard output and error captured; a hung run is killed and said so.
#ifndef KEPLU_TEST_RUN_PROGRAM_H
#define KEPLU_TEST_RUN_PROGRAM_H

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Closes every descriptor but 0, 1 and 2, as a user's shell hands over none
// more: what the test runner leaves open (ctest's log) must not count
// against a ulimit -n.
inline void close_inherited_descriptors()
{
    if (close_range(3, ~0U, 0) != 0)
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
}

// Every signal at its default and none blocked, as a user's shell starts a
// program: what the test process ignores (SIGPIPE) would survive the exec.
inline void default_signals()
{
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What a wait status says, as a shell gives it in $?: the exit status, or
// 128 + the signal that ended the process.
inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline std::vector<char *> c_words(std::vector<std::string> &words)
{
    std::vector<char *> v;
    for (std::string &w : words)
        v.push_back(&w[0]);
    v.push_back(nullptr);
    return v;
}

// The words that start keplu with args: the binary itself, or a shell that
// first changes the process as a user's shell would (a ulimit, a closed
// descriptor) and then becomes keplu: its script ends in exec "$0" "$@".
inline std::vector<std::string> start_words(const std::string &binary, const std::string &shell,
                                            std::vector<std::string> args)
{
    args.insert(args.begin(), binary);
    if (!shell.empty())
        args.insert(args.begin(), {"/bin/sh", "-c", shell});
    return args;
}

// A copy of keplu in dir that every user may run, dir made reachable for
// all: a test that drops its privileges cannot always reach the build (a
// clone in a home of mode 700).  "" when it cannot be made.
#ifdef KEPLU_BINARY
inline std::string reachable_copy(const std::string &dir)
{
    std::string copy = dir + "/keplu";
    std::ifstream in(KEPLU_BINARY, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(copy.c_str(), 0755) != 0 || chmod(dir.c_str(), 0755) != 0)
        return "";
    return copy;
}
#endif

// Starts words with env in cwd, standard input, output and error on the
// descriptors given, as a user's shell starts a program: descriptors 0-2
// only, every signal at its default; with ctty as its controlling terminal
// when that is one.  in_child, when given, runs in the child just before
// the exec.  The child's pid.
inline pid_t spawn(std::vector<std::string> words, std::vector<std::string> env,
                   const std::string &cwd, int in, int out, int err, int ctty = -1,
                   void (*in_child)() = nullptr)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (ctty >= 0) {
        setsid();
        ioctl(ctty, TIOCSCTTY, 0);
    }
    dup2(in, 0), dup2(out, 1), dup2(err, 2);
    close_inherited_descriptors();
    default_signals();
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    if (in_child)
        in_child();
    execve(words[0].c_str(), c_words(words).data(), c_words(env).data());
    _exit(127);
}

// Keys typed once standard output shows the text before them.
struct answer {
    std::string after;
    std::string keys;
    std::function<void()> before = {}; // done once after shows, before the keys are typed
};

struct run_options {
    std::vector<std::string> args;
    std::string input;
    std::string cwd = ".";
    std::vector<std::string> env = {"LANG=C.UTF-8"};
    void (*in_child)() = nullptr; // called in the child before it becomes keplu
    int timeout_ms = 60000; // a run that takes longer hung: a busy machine stretches one to tens of seconds
    std::string shell = "";             // a script that prepares keplu's process: start_words
#ifdef KEPLU_BINARY
    std::string binary = KEPLU_BINARY; // the program to run
#else
    std::string binary;
#endif
    int input_after_us = 0;             // the input arrives this late, in microseconds
    std::function<bool(pid_t)> input_when = {}; // ... or once this says so of the process, asked every 2 ms
    std::string timed = "";             // the output timed from the input's first byte
    int signal = 0;                     // sent once the output holds signal_after
    std::string signal_after = "";
    std::vector<answer> answers = {};   // typed in turn after input; input ends after the last
};

struct result {
    int status;   // exit status, 128 + signal, or -1 when it hung and was killed
    std::string out, err;
    long max_rss_kb; // peak resident memory
    double timed_ms = -1; // from the input's first byte to the timed text; -1 if it never came
};

inline result run_keplu(run_options o)
{
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err))
        return {-1, "", "pipe", 0};
    // The first bytes are in the pipe before the program starts, however
    // late the scheduler lets this process write: keys typed ahead.  A pipe
    // takes PIPE_BUF bytes at once without blocking.
    size_t sent = 0;
    if (o.input_after_us == 0 && !o.input_when && !o.input.empty()) {
        ssize_t n = write(in[1], o.input.data(), std::min(o.input.size(), (size_t)PIPE_BUF));
        sent = n > 0 ? (size_t)n : 0;
    }
    pid_t pid = spawn(start_words(o.binary, o.shell, o.args), o.env, o.cwd, in[0], out[1], err[1],
                      -1, o.in_child);
    close(in[0]), close(out[1]), close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    result r{0, "", "", 0, -1};
    // Feed the input while reading the output, so neither side can block the other.
    struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    size_t next_answer = 0;
    if (sent == o.input.size() && o.answers.empty()) {
        close(in[1]);
        p[2].fd = -1;
    }
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::milliseconds(o.timeout_ms);
    auto due = start + std::chrono::microseconds(o.input_after_us);
    std::chrono::steady_clock::time_point first_byte; // of the input
    if (sent > 0)
        first_byte = start;
    bool hung = false;
    char buf[65536];
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (std::chrono::steady_clock::now() > end) {
            hung = true;
            kill(pid, SIGKILL);
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (o.input_when && now >= due && o.input_when(pid))
            o.input_when = {};
        bool asking = o.input_when && now >= due; // the input waits for the process
        bool input_due = now >= due && !asking;
        p[2].events = input_due && sent < o.input.size() ? POLLOUT : 0;
        // Awake when the input is due, to the millisecond.
        int wait_ms = input_due ? 10
                      : asking  ? 2
                                : (int)std::min<long long>(
                                     10, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             due - now).count() + 1);
        if (poll(p, 3, wait_ms) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
        if (r.timed_ms < 0 && sent > 0 && !o.timed.empty() &&
            r.out.find(o.timed) != std::string::npos)
            r.timed_ms = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - first_byte).count();
        if (o.signal && r.out.find(o.signal_after) != std::string::npos) {
            kill(pid, o.signal);
            o.signal = 0;
        }
        while (next_answer < o.answers.size() &&
               r.out.find(o.answers[next_answer].after) != std::string::npos) {
            if (o.answers[next_answer].before)
                o.answers[next_answer].before();
            o.input += o.answers[next_answer++].keys;
        }
        bool all_typed = next_answer == o.answers.size();
        if (p[2].fd >= 0 && input_due && sent < o.input.size() &&
            (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], o.input.data() + sent, o.input.size() - sent);
            if (n > 0 && sent == 0)
                first_byte = std::chrono::steady_clock::now();
            if (n > 0)
                sent += (size_t)n;
            if (n < 0) {
                close(in[1]);
                p[2].fd = -1;
            }
        }
        if (p[2].fd >= 0 && sent == o.input.size() && all_typed) {
            close(in[1]); // all typed: the input ends
            p[2].fd = -1;
        }
    }
    for (auto &q : p)
        if (q.fd >= 0)
            close(q.fd);
    int status;
    struct rusage use;
    wait4(pid, &status, 0, &use);
    r.max_rss_kb = use.ru_maxrss;
    r.status = hung ? -1 : exit_code(status);
    return r;
}

#endif
