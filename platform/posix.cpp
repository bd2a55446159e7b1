// The services of platform.h on Linux and other POSIX systems, but for the
// directory search (posix_dir.cpp).
//
// DOS semantics, as the list builder expects them, over POSIX calls:
// one-key answers from a terminal in non-canonical mode (or from the bytes
// of a pipe), a list file with CR LF line ends, and program texts
// converted from UTF-8 to the locale's codeset.
#include "console.h"
#include "input.h"
#include "line_file.h"
#include "platform.h"
#include "posix.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

int last_error;

// ---- System call helpers ----------------------------------------------

static ssize_t read_retry(int fd, void *buf, size_t n)
{
    return retry([&] { return read(fd, buf, n); });
}

// Writes all n bytes, or as many as the system takes.
static void write_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = retry([&] { return write(fd, bytes, n); });
        if (w <= 0)
            return;
        bytes += w;
        n -= (size_t)w;
    }
}

// Opens name, relative to the current directory.
static int open_retry(const char *name, int flags)
{
    return retry([&] { return open(name, flags, 0666); });
}

// ---- Terminal modes -----------------------------------------------------

static bool stdin_tty;
static struct termios shell_mode; // as the program found the terminal
static struct termios key_mode;   // one key at a time, no echo
static const struct termios *volatile mode_in_force = &key_mode;

static void apply_mode(const struct termios *mode)
{
    mode_in_force = mode;
    tcsetattr(0, TCSANOW, mode);
}

static void restore_terminal()
{
    // Discards what was typed ahead, so no keystroke reaches the shell; at
    // once, without waiting for output to drain (a terminal held by Ctrl-S
    // would hold the program too).
    if (stdin_tty) {
        tcflush(0, TCIFLUSH);
        tcsetattr(0, TCSANOW, &shell_mode);
    }
}

static void on_continue(int)
{
    // Back in the foreground after a stop: the shell has its own modes set.
    if (stdin_tty && tcgetpgrp(0) == getpgrp())
        tcsetattr(0, TCSANOW, mode_in_force);
}

static void on_stop(int)
{
    int saved = errno;
    restore_terminal();
    signal(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP); // stops here until fg or bg
    signal(SIGTSTP, on_stop);
    on_continue(0);
    errno = saved;
}

static void catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

static void start_keyboard()
{
    stdin_tty = isatty(0) && tcgetattr(0, &shell_mode) == 0;
    if (!stdin_tty)
        return;
    key_mode = shell_mode;
    key_mode.c_lflag &= ~(ICANON | ECHO); // ISIG stays: Ctrl-C still interrupts
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    catch_signal(SIGTSTP, on_stop);
    catch_signal(SIGCONT, on_continue);
    apply_mode(&key_mode);
}

// ---- Console output -----------------------------------------------------

static bool stdout_tty;
static iconv_t to_console = (iconv_t)-1; // none where texts go out as UTF-8
static char out_buf[8192];               // output not bound for a terminal
static size_t out_len;

static void flush_output()
{
    if (out_len)
        write_all(1, out_buf, out_len);
    out_len = 0;
}

static void write_console(const char *bytes, size_t n)
{
    if (stdout_tty) { // unbuffered, each text in one write: no half line shows
        write_all(1, bytes, n);
        return;
    }
    if (out_len + n > sizeof out_buf)
        flush_output();
    if (n > sizeof out_buf)
        write_all(1, bytes, n);
    else
        memcpy(out_buf + out_len, bytes, n), out_len += n;
}

static void start_console()
{
    stdout_tty = isatty(1);
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    // A UTF-8 console takes the texts as they are; so does the plain C
    // locale, whose terminals are UTF-8 nearly always.
    if (strcmp(codeset, "UTF-8") != 0 && strcmp(codeset, "ANSI_X3.4-1968") != 0)
        to_console = iconv_open(codeset, "UTF-8");
}

void console_text(text_sink *sink, const char *text, int n)
{
    if (to_console == (iconv_t)-1) {
        sink_put(sink, text, n);
        return;
    }
    char *in = const_cast<char *>(text);
    size_t in_left = (size_t)n;
    while (in_left > 0 && sink->len < sink->size) {
        char *out = sink->buf + sink->len;
        size_t out_left = (size_t)(sink->size - sink->len);
        size_t r = iconv(to_console, &in, &in_left, &out, &out_left);
        sink->len = sink->size - (int)out_left;
        if (r != (size_t)-1)
            break;
        if (errno == E2BIG)
            break;
        sink_put(sink, in, 1); // a character the codeset lacks goes out as it is
        in++, in_left--;
    }
    iconv(to_console, nullptr, nullptr, nullptr, nullptr);
}

void console_name(text_sink *sink, const char *bytes, int n)
{
    sink_put(sink, bytes, n); // names are shown as their bytes are
}

void console_write(const char *bytes, int n)
{
    write_console(bytes, (size_t)n);
}

// ---- Keyboard -----------------------------------------------------------

// Reads standard input: what is there already when not asked to wait.
static int fill_from_stdin(unsigned char *buf, int size, bool wait)
{
    struct pollfd p = {0, POLLIN, 0};
    if (!wait && retry([&] { return poll(&p, 1, 0); }) <= 0)
        return -1;
    for (;;) {
        ssize_t n = read_retry(0, buf, (size_t)size);
        if (n >= 0)
            return (int)n;
        // Input that another program left non-blocking has no key yet.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0; // an error reading counts as the end
        if (!wait)
            return -1;
        retry([&] { return poll(&p, 1, -1); });
    }
}

static input_source keys = {fill_from_stdin, {}, 0, 0, false};

int read_key_echo()
{
    flush_output();
    int c = input_byte(&keys);
    if (c == KEY_END)
        return c;
    if (is_echoed(c)) {
        char echo = (char)c;
        write_console(&echo, 1);
        flush_output();
    }
    // From a pipe or a file, the line end typed after an answer belongs to it:
    // "echo y | keplu" answers Y and must not stop the search on the line feed.
    if (!stdin_tty)
        input_skip_line_end(&keys);
    return c;
}

// A poll per directory entry would cost a system call each; looking at the
// coarse clock first makes it one per tick, and a key still stops the
// search within a few milliseconds.
static bool poll_due()
{
    static bool polled;
    static struct timespec last;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (polled && now.tv_sec == last.tv_sec && now.tv_nsec - last.tv_nsec < 1000000)
        return false;
    polled = true;
    last = now;
    return true;
}

int key_waiting()
{
    if (keys.pos < keys.len)
        return 1;
    if (keys.ended || !poll_due())
        return 0;
    return input_ready(&keys, false);
}

void read_key_nowait()
{
    if (input_ready(&keys, false))
        keys.pos++;
}

int read_line(char *buf, int size)
{
    flush_output();
    if (stdin_tty)
        apply_mode(&shell_mode); // the user's own line editing and echo
    int n = input_line(&keys, buf, size);
    if (stdin_tty)
        apply_mode(&key_mode);
    // No file name holds a NUL, and a control character is a slip (an
    // arrow key, say): such a name is refused and asked for again.
    for (int i = 0; i < n; i++)
        if ((unsigned char)buf[i] < 0x20 || buf[i] == 0x7F)
            buf[0] = '\0', n = 0;
    return n;
}

// ---- The list file ------------------------------------------------------

// Every write goes to the file's end as it is then (O_APPEND), so lines that
// others add meanwhile are kept, and a failure takes back only its own bytes.
static int write_list(int fd, const char *bytes, unsigned n, long at)
{
    ssize_t w;
    if (at < 0) {
        w = retry([&] { return write(fd, bytes, n); });
    } else { // over the old end's 1Ah: appending is off for this one write
        int flags = fcntl(fd, F_GETFL);
        w = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) == 0 && lseek(fd, at, SEEK_SET) == at
                ? retry([&] { return write(fd, bytes, n); })
                : -1;
        int saved = errno;
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags);
        errno = saved;
    }
    if (w < 0)
        last_error = errno;
    return (int)w;
}

// The file position is where this descriptor's last write ended; what lies
// behind it was written by others, and stays.
static bool take_back_list(int fd, unsigned n)
{
    struct stat st;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || fstat(fd, &st) != 0) {
        last_error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode))
        return true; // a device or a pipe (/dev/full) has nothing to cut
    if (st.st_size != end || end < (off_t)n)
        return false;
    if (ftruncate(fd, end - n) != 0 || lseek(fd, end - n, SEEK_SET) < 0) {
        last_error = errno;
        return false;
    }
    return true;
}

static int list_byte_at(int fd, long offset)
{
    unsigned char c;
    return pread(fd, &c, 1, offset) == 1 ? c : -1;
}

static long list_end(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? (long)st.st_size : -1;
}

static void list_disk_full()
{
    last_error = ENOSPC;
}

static const file_ops list_ops = {write_list, take_back_list, list_byte_at, list_end,
                                  list_disk_full};

struct list_stream {
    line_file lines;
    bool writing;   // open, and no write has failed: lines may still go out
    bool regular;   // a regular file, this one:
    dev_t dev;
    ino_t ino;
    char buf[8192]; // a write per hundred lines or so
};
static list_stream the_list;

// last_error when the list is another keplu's: its name is in locked_list.
enum { LIST_LOCKED = -1 };
static char locked_list[256];

// A list another run is writing is not touched: this run fails at once
// rather than wait, or glue its lines into the other's.  Where the system
// gives no lock (ENOLCK), the list is written without one.
static bool lock_list(int fd, const char *name)
{
    if (retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK)
        return true;
    size_t n = strlen(name) < sizeof locked_list ? strlen(name) : sizeof locked_list - 1;
    memcpy(locked_list, name, n);
    locked_list[n] = '\0';
    last_error = LIST_LOCKED;
    return false;
}

// Lines may go to the list only while no signal can come between the
// buffer's change and its bookkeeping: one that comes meanwhile waits for
// the end of the change (end_list_change).
static volatile sig_atomic_t list_busy;
static volatile sig_atomic_t signal_waiting; // the signal that came meanwhile, or 0
[[noreturn]] static void end_by_signal(int sig);

static void begin_list_change()
{
    list_busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static void end_list_change()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    list_busy = 0;
    if (signal_waiting)
        end_by_signal(signal_waiting);
}

list_stream *list_open(const char *name, const char *mode)
{
    bool append = mode[0] == 'a';
    // Appending reads the old end to mend it; a list that may be written
    // but not read is appended to as it is.  Nothing is emptied before the
    // lock is held.
    const int flags = O_CREAT | O_APPEND | O_CLOEXEC;
    int fd = append ? open_retry(name, O_RDWR | flags) : -1;
    if (fd < 0)
        fd = open_retry(name, O_WRONLY | flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        last_error = errno;
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    // Only a regular file is locked and emptied: a device or a pipe keeps nothing.
    the_list.regular = S_ISREG(st.st_mode);
    if (the_list.regular && !lock_list(fd, name)) {
        close(fd);
        return nullptr;
    }
    if (the_list.regular && !append && ftruncate(fd, 0) != 0) {
        last_error = errno;
        close(fd);
        return nullptr;
    }
    the_list.dev = st.st_dev;
    the_list.ino = st.st_ino;
    line_file_start(&the_list.lines, &list_ops, fd, append, the_list.buf, sizeof the_list.buf);
    the_list.writing = true;
    return &the_list;
}

int list_write(list_stream *s, const char *text)
{
    begin_list_change();
    int failed = line_file_write(&s->lines, text);
    s->writing = !failed;
    end_list_change();
    return failed;
}

int list_close(list_stream *s)
{
    begin_list_change();
    s->writing = false;
    int failed = line_file_flush(&s->lines);
    if (close(s->lines.handle) != 0 && !failed) {
        last_error = errno;
        failed = 1;
    }
    s->lines.handle = -1;
    end_list_change();
    return failed;
}

int list_deletable(const char *name)
{
    struct stat st;
    return the_list.regular && stat(name, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == the_list.dev && st.st_ino == the_list.ino;
}

// ---- Last words -----------------------------------------------------------

// Writes out the whole lines found so far, once, before the process ends.
static void save_list()
{
    if (!the_list.writing)
        return;
    list_busy = 1;
    the_list.writing = false;
    line_file_flush_lines(&the_list.lines);
    list_busy = 0;
}

// A signal that ends the process ends it the same way here, after the last
// words: the terminal given back, the whole lines found written out.  The
// shell then sees how the program ended.
static void end_by_signal(int sig)
{
    sigset_t set;
    sigfillset(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    restore_terminal();
    if (!list_busy)
        save_list();
    signal(sig, SIG_DFL);
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig); // not reached
}

// A fault of the program itself: it would only come again.
static bool is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS || sig == SIGABRT;
}

static void on_fatal_signal(int sig)
{
    // While the list is being changed, a signal waits for the end of the
    // change; a second one, or a fault, ends the process at once.
    if (list_busy && !signal_waiting && !is_fault(sig)) {
        signal_waiting = sig;
        return;
    }
    end_by_signal(sig);
}

// Every signal whose default action ends the process.  SIGKILL cannot be
// caught; SIGXFSZ is ignored instead, so a file that may not grow fails the
// write (EFBIG) and the run says so.  A signal ignored by whoever started
// the program (nohup) stays ignored.
static void catch_fatal_signals()
{
    // A crash from an exhausted stack is handled on a stack of its own.
    static char alternate_stack[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    sigaltstack(&stack, nullptr);

    static const int fatal[] = {
        SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE,  SIGUSR1,
        SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
        SIGPOLL,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGEMT
        SIGEMT,
#endif
    };
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigfillset(&sa.sa_mask); // one set of last words at a time
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    auto catch_one = [&](int sig) {
        struct sigaction was;
        if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    };
    for (int sig : fatal)
        catch_one(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        catch_one(sig);
#endif
    signal(SIGXFSZ, SIG_IGN);
}

// ---- Files and the process ----------------------------------------------

int delete_file(const char *name)
{
    if (unlink(name) == 0)
        return 0;
    last_error = errno;
    return 1;
}

void report_error(const char *prefix)
{
    flush_output();
    char buf[512];
    text_sink sink = {buf, sizeof buf - 1, 0};
    sink_put(&sink, prefix, (int)strlen(prefix));
    sink_put(&sink, ": ", 2);
    if (last_error == LIST_LOCKED) {
        for (const char *p = locked_list; *p; p++) // no control character reaches the terminal
            sink_put(&sink, (unsigned char)*p < 0x20 || *p == 0x7F ? "?" : p, 1);
        sink_put(&sink, ": locked by another process", 27);
    } else {
        const char *text = strerror(last_error);
        sink_put(&sink, text, (int)strlen(text));
    }
    buf[sink.len++] = '\n';
    write_all(2, buf, (size_t)sink.len);
}

void exit_process(int status)
{
    flush_output();
    restore_terminal();
    save_list();
    _exit(status);
}

// ---- Start-up -------------------------------------------------------------

// Descriptors 0, 1 and 2 left closed by whoever started the program would
// be handed to the first files it opens, and the list would take in the
// console's text: they are opened on /dev/null first.
static void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open_retry("/dev/null", O_RDWR) != fd) { // the lowest free descriptor: this one
            last_error = errno;
            report_error("Error");
            _exit(1);
        }
    }
}

void posix_start()
{
    open_standard_descriptors();
    catch_fatal_signals();
    start_console();
    start_keyboard();
}
