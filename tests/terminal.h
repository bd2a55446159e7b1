// keplu in a pseudo-terminal, as a job of a small shell, with the screen
// the terminal would show; and a tree whose search lasts long enough for
// keys and signals to arrive during it.
#ifndef KEPLU_TEST_TERMINAL_H
#define KEPLU_TEST_TERMINAL_H

#include "files.h"
#include "pty.h"
#include "run_program.h"
#include "screen.h"
#include "trees.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// keplu as a job of a small shell in a pseudo-terminal of rows x cols: the
// shell puts it in a process group of its own in the foreground, as a
// shell does, so Ctrl-Z can stop it, and reports what becomes of it on a
// pipe.  When the job has ended, the shell takes the terminal back and, when
// asked, shows a prompt and reads what was typed ahead, as a shell would.
// The job starts as from a user's shell: descriptors 0-2 only, every signal
// at its default.
class Terminal {
public:
    // How long the waits below wait by default for what must come: a minute.
    // A whole search of the big tree under a sanitizer, on two cores that
    // the other suites share, has taken more than ten seconds.
    static constexpr int long_wait_ms = 60000;

    // typed_before: keys typed before the job starts (and echoed by the
    // terminal, which is in the shell's mode then).  shell: a script that
    // prepares the job's process first (start_words), a ulimit say.
    Terminal(std::vector<std::string> args, const std::string &cwd, int rows = 24, int cols = 80,
             const std::string &typed_before = "", const std::string &shell = "")
        : pty_(rows, cols), screen_(new Screen(rows, cols))
    {
        int report[2], hold[2];
        if (pipe(report) != 0 || pipe(hold) != 0)
            return;
        shell_ = fork();
        if (shell_ == 0) {
            close(pty_.master());
            login_tty(pty_.slave()); // a session of its own, the terminal its own
            close(report[0]);
            close(hold[1]);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            run_shell(start_words(KEPLU_BINARY, shell, args), report[1], hold[0]);
        }
        pty_.close_slave();
        close(report[1]);
        close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
        tcgetattr(pty_.master(), &start_mode_);
        if (!typed_before.empty()) {
            press(typed_before);
            // Echoed: the terminal holds the keys before the job starts.
            std::string echo = typed_before.substr(0, typed_before.find('\n'));
            if (!wait_for(echo))
                ADD_FAILURE() << "the terminal did not echo what was typed";
        }
        tell_shell('g');
        // Nothing the job writes is read here: a test that watches the
        // screen sees all of it from its first byte.
        job_ = atoi(next_report(long_wait_ms, false).c_str());
        if (job_ <= 0)
            job_ = -1;
    }
    Terminal(std::vector<std::string> args, const std::string &cwd, const std::string &shell)
        : Terminal(args, cwd, 24, 80, "", shell)
    {
    }
    ~Terminal()
    {
        if (job_ > 0)
            kill(job_, SIGKILL);
        close(hold_); // the shell may go now
        waitpid(shell_, nullptr, 0);
        close(report_);
    }

    // Reads the screen until text has appeared (times times); false after
    // timeout_ms.  It reads no further than the chunk the text came in: the
    // program, writing, is then held by a full terminal a few kilobytes
    // later, however fast it runs and however slow this process is.
    bool wait_for(const std::string &text, int timeout_ms = long_wait_ms, int times = 1)
    {
        return wait_until([&] { return occurrences(text) >= times; }, timeout_ms);
    }
    // Waits for the whole total line; the count it shows, or -1 when it did
    // not come within timeout_ms.
    int wait_for_total(int timeout_ms = long_wait_ms)
    {
        const std::string total = "総数:";
        auto whole = [&] {
            size_t at = screen_text_.find(total);
            return at != std::string::npos && screen_text_.find('\n', at) != std::string::npos;
        };
        if (!wait_until(whole, timeout_ms))
            return -1;
        return atoi(screen_text_.c_str() + screen_text_.find(total) + total.size());
    }
    // The same for what the terminal has shown to hold, in done's words.
    bool wait_until(const std::function<bool()> &done, int timeout_ms = long_wait_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            read_some(20);
        }
        return true;
    }
    void press(const std::string &keys) { pty_.press(keys); }
    // The next thing that became of the job: "exit N", "signal N", "stop",
    // "cont", or "" when nothing happened within timeout_ms.
    std::string event(int timeout_ms = long_wait_ms)
    {
        std::string e = next_report(timeout_ms);
        if (e.rfind("exit", 0) == 0 || e.rfind("signal", 0) == 0) {
            job_ = -1;
            drain(50); // what it wrote last
        }
        return e;
    }
    // After the job has ended: the shell shows its prompt, "$ ", and reads
    // what was typed ahead of it.  What it read.
    std::string shell_reads()
    {
        tell_shell('p');
        std::string r = next_report();
        if (r.rfind("typed", 0) != 0) {
            ADD_FAILURE() << "the shell said " << r;
            return "";
        }
        std::string typed;
        for (size_t i = 6; i + 1 < r.size(); i += 2)
            typed += (char)std::stoi(r.substr(i, 2), nullptr, 16);
        wait_for("$ ", 2000);
        return typed;
    }
    // A new window size, as when the user drags the window's edge: the job
    // is told by SIGWINCH.
    void resize(int rows, int cols)
    {
        if (!pty_.resize(rows, cols))
            ADD_FAILURE() << "TIOCSWINSZ: " << strerror(errno);
        screen_->resize(rows, cols);
    }
    // Reads whatever the job has written until it has been quiet for ms.
    void settle(int ms = 50)
    {
        long rate = read_rate_;
        read_rate_ = 0;
        drain(ms);
        read_rate_ = rate;
    }
    // Reads the screen for ms, as a terminal does while the user waits.
    void run_for(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            drain(10);
    }
    // Waits, reading nothing, until the job waits on its writes: the
    // terminal holds at least bytes unread, and no more for a while.
    bool wait_until_held_up(int bytes, int timeout_ms = long_wait_ms)
    {
        return ::wait_until_held_up(pty_.master(), bytes, [](int ms) { usleep(ms * 1000); }, timeout_ms);
    }
    // From now on, takes the job's output at no more than bytes_per_second,
    // as a slow terminal does: the job waits on its writes a few
    // milliseconds at a time, and its search lasts longer.
    void limit_reading(long bytes_per_second) { read_rate_ = bytes_per_second; }
    // Stops the job (SIGSTOP) and reads what it wrote before it stopped.
    void stop_job()
    {
        kill(job_, SIGSTOP);
        if (event() != "stop")
            ADD_FAILURE() << "the job did not stop";
        settle();
    }
    void continue_job()
    {
        kill(job_, SIGCONT);
        if (event() != "cont")
            ADD_FAILURE() << "the job did not continue";
    }
    // true while the job runs (or waits); false once it has ended.
    bool job_running() const
    {
        std::ifstream stat("/proc/" + std::to_string(job_) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return job_ > 0 && stat && state != "Z" && state != "X";
    }
    bool in_start_mode()
    {
        struct termios now;
        if (tcgetattr(pty_.master(), &now) != 0) {
            ADD_FAILURE() << "tcgetattr: " << strerror(errno);
            return false;
        }
        return now.c_lflag == start_mode_.c_lflag && now.c_iflag == start_mode_.c_iflag &&
               now.c_oflag == start_mode_.c_oflag && now.c_cflag == start_mode_.c_cflag &&
               std::memcmp(now.c_cc, start_mode_.c_cc, sizeof now.c_cc) == 0;
    }
    // What differs from the mode the terminal started in, for a failure's message.
    std::string mode_difference()
    {
        struct termios now;
        tcgetattr(pty_.master(), &now);
        char buf[200];
        snprintf(buf, sizeof buf, "lflag %x/%x iflag %x/%x oflag %x/%x cflag %x/%x",
                 now.c_lflag, start_mode_.c_lflag, now.c_iflag, start_mode_.c_iflag, now.c_oflag,
                 start_mode_.c_oflag, now.c_cflag, start_mode_.c_cflag);
        return buf;
    }
    bool in_key_mode()
    {
        struct termios now;
        if (tcgetattr(pty_.master(), &now) != 0)
            return false;
        return !(now.c_lflag & (ICANON | ECHO)) && (now.c_lflag & ISIG);
    }
    // Waits until the job has put the terminal in its one-key mode.
    bool wait_key_mode()
    {
        for (int i = 0; i < 500 && !in_key_mode(); i++)
            read_some(10);
        return in_key_mode();
    }
    int occurrences(const std::string &text) const
    {
        int n = 0;
        for (size_t p = 0; (p = screen_text_.find(text, p)) != std::string::npos; p += text.size())
            n++;
        return n;
    }
    pid_t job() const { return job_; }
    // Every byte the terminal received, in order.
    const std::string &screen() const { return screen_text_; }
    // The screen those bytes made.
    Screen &display() { return *screen_; }

private:
    // The shell: starts the job when told ('g'), reports what becomes of
    // it, and stays (so the terminal is not hung up under the test) until
    // hold is closed; after the job, 'p' shows a prompt and reads what is
    // waiting on the terminal.
    [[noreturn]] static void run_shell(std::vector<std::string> words, int report, int hold)
    {
        char c;
        if (read(hold, &c, 1) != 1)
            _exit(0);
        pid_t pid = fork();
        if (pid == 0) {
            close_inherited_descriptors();
            default_signals();
            setpgid(0, 0);
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(0, getpgrp());
            signal(SIGTTOU, SIG_DFL);
            std::vector<std::string> env = {"LANG=C.UTF-8", "TERM=dumb"};
            execve(words[0].c_str(), c_words(words).data(), c_words(env).data());
            _exit(127);
        }
        setpgid(pid, pid);
        dprintf(report, "%d\n", pid);
        for (;;) {
            int status;
            if (waitpid(pid, &status, WUNTRACED | WCONTINUED) < 0)
                _exit(0);
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                if (WIFEXITED(status))
                    dprintf(report, "exit %d\n", WEXITSTATUS(status));
                else
                    dprintf(report, "signal %d\n", WTERMSIG(status));
                break;
            }
            dprintf(report, WIFSTOPPED(status) ? "stop\n" : "cont\n");
        }
        signal(SIGTTOU, SIG_IGN); // the terminal back in the shell's hands
        tcsetpgrp(0, getpgrp());
        while (read(hold, &c, 1) > 0) {
            if (c != 'p')
                continue;
            if (write(1, "$ ", 2) != 2)
                _exit(1);
            std::string typed;
            struct pollfd p = {0, POLLIN, 0};
            char buf[256];
            for (int wait = 200; poll(&p, 1, wait) > 0; wait = 20) {
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0)
                    break;
                typed.append(buf, (size_t)n);
            }
            std::string hex;
            for (unsigned char b : typed) {
                char two[3];
                snprintf(two, sizeof two, "%02x", b);
                hex += two;
            }
            dprintf(report, "typed %s\n", hex.c_str());
        }
        _exit(0);
    }
    void tell_shell(char c)
    {
        if (write(hold_, &c, 1) != 1)
            ADD_FAILURE() << "the shell is gone";
    }
    // The shell's next report line, reading the screen meanwhile where
    // read_screen is true; "" when none came within timeout_ms.
    std::string next_report(int timeout_ms = long_wait_ms, bool read_screen = true)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t line = reports_.find('\n');
            if (line != std::string::npos) {
                std::string r = reports_.substr(0, line);
                reports_.erase(0, line + 1);
                return r;
            }
            if (std::chrono::steady_clock::now() > end)
                return "";
            if (read_screen)
                drain(0);
            struct pollfd p = {report_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[512];
                ssize_t n = read(report_, buf, sizeof buf);
                if (n <= 0)
                    return "";
                reports_.append(buf, (size_t)n);
            }
        }
    }
    // Reads what the terminal shows next, waiting up to timeout_ms; false
    // when nothing came.  On a slow terminal it then waits as long as the
    // bytes would take to show.
    bool read_some(int timeout_ms)
    {
        std::string s = pty_.shown(timeout_ms);
        screen_text_ += s;
        screen_->feed(s.data(), s.size());
        if (read_rate_)
            usleep((useconds_t)(s.size() * 1000000LL / read_rate_));
        return !s.empty();
    }
    // Reads what has come, waiting up to timeout_ms for the first of it,
    // until nothing more is there at once; on a slow terminal, one chunk.
    void drain(int timeout_ms)
    {
        for (; read_some(timeout_ms) && !read_rate_; timeout_ms = 0) {
        }
    }

    Pty pty_;
    int report_ = -1, hold_ = -1;
    pid_t shell_ = -1, job_ = -1;
    struct termios start_mode_;
    std::string screen_text_, reports_;
    std::unique_ptr<Screen> screen_;
    long read_rate_ = 0; // bytes a second the terminal takes, 0: as fast as it can
};

// The tests of a fixture share one tree (tests/trees.h), built once for
// the run: its search shows G.dirs * (1 + 6 * G.subdirs) + 1 status lines
// and lists G.dirs * G.subdirs files.
template <const grid &G> class TreeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = shared_grid(G);
        ASSERT_NE(tree_, "") << "the shared tree could not be made";
        lists_ = new TempDir;
    }
    static void TearDownTestSuite() { delete lists_; }
    static std::string tree() { return tree_; }
    static std::string list(const std::string &name) { return *lists_ / name; }
    static inline std::string tree_;
    static inline TempDir *lists_;
    static constexpr int files_ = G.dirs * G.subdirs * G.files;
};

// A tree big enough that its search is still running when a key arrives.
using BigTree = TreeTest<big_grid>;

#endif
