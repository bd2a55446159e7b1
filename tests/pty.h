// A pseudo-terminal for a program under test: the test holds the master
// end, types on it and reads what the terminal was shown; the program gets
// the other end as its controlling terminal.
#ifndef KEPLU_TEST_PTY_H
#define KEPLU_TEST_PTY_H

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

class Pty {
public:
    Pty(int rows, int cols)
    {
        struct winsize ws = {(unsigned short)rows, (unsigned short)cols, 0, 0};
        if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
            master_ = slave_ = -1;
    }
    ~Pty()
    {
        close_slave();
        if (master_ >= 0)
            close(master_);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int master() const { return master_; }
    // The end a child takes (login_tty, or spawn's ctty); the test closes
    // its copy once the child has it, so the terminal hangs up when the
    // child is gone.
    int slave() const { return slave_; }
    void close_slave()
    {
        if (slave_ >= 0)
            close(slave_);
        slave_ = -1;
    }
    void press(const std::string &keys)
    {
        if (write(master_, keys.data(), keys.size()) < 0) {
            // the program is gone: nobody to type to
        }
    }
    // Bytes typed that the program has not read yet, -1 when it cannot be
    // told: the terminal's input queue, asked on a descriptor of its own.
    int unread() const
    {
        int fd = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (fd < 0)
            return -1;
        int n = -1;
        if (ioctl(fd, FIONREAD, &n) != 0)
            n = -1;
        close(fd);
        return n;
    }
    // A new window size, as when the user drags the window's edge: the
    // terminal's foreground job is told by SIGWINCH.  false when it failed.
    bool resize(int rows, int cols)
    {
        struct winsize ws = {(unsigned short)rows, (unsigned short)cols, 0, 0};
        return ioctl(master_, TIOCSWINSZ, &ws) == 0;
    }
    // What the terminal was shown next, waiting up to timeout_ms for it;
    // "" when nothing came.
    std::string shown(int timeout_ms)
    {
        struct pollfd p = {master_, POLLIN, 0};
        char buf[65536];
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        ssize_t n = read(master_, buf, sizeof buf);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }

private:
    int master_ = -1, slave_ = -1;
};

#endif
