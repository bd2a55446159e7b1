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
#include "status_cut.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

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
    // At once, without waiting for output to drain (a terminal held by
    // Ctrl-S would hold the program too).  What was typed ahead stays for
    // the shell: only read_key_nowait throws keys away.
    if (stdin_tty)
        tcsetattr(0, TCSANOW, &shell_mode);
}

static void on_continue(int)
{
    // Back in the foreground after a stop: the shell has its own modes set.
    if (stdin_tty && tcgetpgrp(0) == getpgrp())
        tcsetattr(0, TCSANOW, mode_in_force);
}

static bool forwarded_from_left_walk(int sig);

static void on_stop(int sig)
{
    if (forwarded_from_left_walk(sig))
        return;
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
static bool row_has_text;                 // the terminal's cursor is behind text on its row
static bool console_utf8;                 // the console's codeset is UTF-8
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
        if (n > 0)
            row_has_text = bytes[n - 1] != '\n';
        return;
    }
    if (out_len + n > sizeof out_buf)
        flush_output();
    if (n > sizeof out_buf)
        write_all(1, bytes, n);
    else
        memcpy(out_buf + out_len, bytes, n), out_len += n;
}

// Questions also go to the terminal the keys come from where standard
// output is not it ("keplu >out.txt"): else the program would seem to hang.
static int question_fd = -2;    // that terminal; -1 where none is needed, -2 not yet asked
static bool question_row_open; // the cursor there is behind text on its row

static int question_terminal()
{
    if (question_fd != -2)
        return question_fd;
    question_fd = -1;
    struct stat in, out;
    if (!stdin_tty || fstat(0, &in) != 0 ||
        (stdout_tty && fstat(1, &out) == 0 && out.st_rdev == in.st_rdev))
        return question_fd;
    // Standard input as the shell opened the terminal, for reading and
    // writing; else the terminal it names, opened for writing.
    int flags = fcntl(0, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDWR)
        question_fd = 0;
    else if (const char *name = ttyname(0))
        question_fd = open_retry(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return question_fd;
}

static void write_question(const char *bytes, size_t n)
{
    int fd = question_terminal();
    if (fd < 0 || n == 0)
        return;
    write_all(fd, bytes, n);
    question_row_open = bytes[n - 1] != '\n';
}

void console_question(const char *bytes, int n)
{
    // A question starts a row of its own, as it does behind the total.
    if (question_row_open && n > 0 && bytes[0] != '\n')
        write_question("\n", 1);
    write_question(bytes, (size_t)n);
}

// Ends the terminal's row where the cursor is behind text, so what comes
// next (an error report, the shell's prompt) starts a line of its own.
static void end_row()
{
    if (stdout_tty && row_has_text)
        write_console("\n", 1);
    if (question_row_open)
        write_question("\n", 1);
}

static void start_console()
{
    stdout_tty = isatty(1);
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    console_utf8 = strcmp(codeset, "UTF-8") == 0;
    // The plain C locale's terminals are UTF-8 nearly always: texts go out
    // as they are, and names are measured as UTF-8 shows them.
    if (strcmp(codeset, "ANSI_X3.4-1968") == 0) {
        console_utf8 = true;
        if (locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0))
            uselocale(utf8);
    }
    if (!console_utf8)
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

// One character of console text as the terminal shows it.
struct shown_char {
    int bytes;    // of the text
    int columns;  // on the screen
    bool control; // a control character: shown as "?"
};

// The character that text (n > 0 bytes, in the console's codeset) begins
// with.  Control characters are the bytes 00h-1Fh and 7Fh, and the C1
// controls (CSI, OSC...) where the codeset has them: in UTF-8 the
// characters U+0080-U+009F.  A byte that is no character of a UTF-8
// console is left alone, as a UTF-8 terminal shows it and acts on none;
// elsewhere such a byte in 80h-9Fh may be an 8-bit control.  Columns are
// wcwidth's in the locale, counted high where it cannot tell, and at least
// one a byte in a codeset other than UTF-8 (a double-byte character takes
// two columns there).
static shown_char next_shown_char(const char *text, int n)
{
    unsigned char c = (unsigned char)text[0];
    if (c < 0x20 || c == 0x7F)
        return {1, 1, true};
    if (c < 0x80)
        return {1, 1, false};
    unsigned char c2 = n > 1 ? (unsigned char)text[1] : 0;
    if (console_utf8 && c == 0xC2 && c2 >= 0x80 && c2 < 0xA0)
        return {2, 1, true}; // U+0080-U+009F, whatever the locale can decode
    mbstate_t state;
    memset(&state, 0, sizeof state);
    wchar_t wc;
    size_t r = mbrtowc(&wc, text, (size_t)n, &state);
    if (r == (size_t)-1 || r == (size_t)-2 || r == 0)
        return {1, 1, !console_utf8 && c < 0xA0};
    if (wc >= 0x80 && wc < 0xA0)
        return {(int)r, 1, true};
    int w = wcwidth(wc);
    if (console_utf8)
        return {(int)r, w < 0 ? 2 : w, false};
    return {(int)r, w > (int)r ? w : (int)r, false};
}

// The columns of the character that console text begins with, for the
// status path's cut (status_cut.h).
static shown_extent next_columns(const char *text, int n)
{
    shown_char ch = next_shown_char(text, n);
    return {ch.bytes, ch.columns};
}

void console_name(text_sink *sink, const char *bytes, int n)
{
    // Names are shown as their bytes are, but for control characters: a
    // name must not set the window's title, clear the screen or split a line.
    for (int i = 0; i < n;) {
        int plain = i; // a run of printable ASCII goes out as one
        while (plain < n && (unsigned char)bytes[plain] >= 0x20 && (unsigned char)bytes[plain] < 0x7F)
            plain++;
        if (plain > i) {
            sink_put(sink, bytes + i, plain - i);
            i = plain;
            continue;
        }
        shown_char ch = next_shown_char(bytes + i, n - i);
        if (ch.control)
            sink_put(sink, "?", 1);
        else
            sink_put(sink, bytes + i, ch.bytes);
        i += ch.bytes;
    }
}

void console_write(const char *bytes, int n)
{
    write_console(bytes, (size_t)n);
}

int status_width()
{
    struct winsize size;
    if (!stdout_tty || ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return STATUS_WIDTH;
    return size.ws_col > STATUS_WIDTH ? STATUS_WIDTH : size.ws_col - 1;
}

// The terminal's rows are the user's to have wide: the total may stand
// behind the blanks on the status row.
int total_width()
{
    return status_width();
}

const char *status_path(int width, const char *lead, const char *path)
{
    if (!stdout_tty)
        return path;
    // Program texts and the ellipsis, measured in the console's form.
    char lead_shown[64], mark[16];
    text_sink lead_sink = {lead_shown, sizeof lead_shown, 0};
    console_text(&lead_sink, lead, (int)strlen(lead));
    text_sink mark_sink = {mark, sizeof mark, 0};
    console_text(&mark_sink, "…", (int)strlen("…"));
    int room = width - text_columns(lead_shown, lead_sink.len, next_columns);
    static char shown[sizeof mark + 256];
    return cut_from_left(room, path, mark, mark_sink.len,
                         text_columns(mark, mark_sink.len, next_columns), next_columns, shown,
                         sizeof shown);
}

// ---- Keyboard -----------------------------------------------------------

// Reads standard input: what is there already when not asked to wait.  A
// terminal is read a byte at a time, so a key typed ahead that the
// program does not take stays for the shell.
static int fill_from_stdin(unsigned char *buf, int size, bool wait)
{
    struct pollfd p = {0, POLLIN, 0};
    if (!wait && retry([&] { return poll(&p, 1, 0); }) <= 0)
        return -1;
    for (;;) {
        ssize_t n = read_retry(0, buf, stdin_tty ? 1 : (size_t)size);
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

// A key seen waiting in the terminal's queue is left there, so a key that
// stops the search before an error ends the program reaches the shell; it
// is remembered, so every level of the search sees it at once on its way
// out.  Reading or discarding keys forgets it.
static bool key_in_terminal;

// On a terminal, the Enter pressed by habit after a one-key answer belongs
// to the answer, as the line end behind an answer does on a pipe: a line
// end (CR, LF or CR LF) seen within a second of the answer is dropped.
enum { ANSWER_MS = 1000 };
static bool answer_open;            // a line end may still belong to the last answer
static bool answer_cr;              // ... and its CR has been dropped
static struct timespec answered_at; // when the answer was read

static long long ms_since(const struct timespec &then)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000LL + (now.tv_nsec - then.tv_nsec) / 1000000;
}

static void open_answer()
{
    answer_open = true;
    answer_cr = false;
    clock_gettime(CLOCK_MONOTONIC, &answered_at);
}

static bool answer_is_recent()
{
    if (!answer_open)
        return false;
    answer_open = ms_since(answered_at) < ANSWER_MS;
    return answer_open;
}

// true when key c is the line end of the last answer: it is dropped.
static bool ends_the_answer(int c)
{
    return answer_is_recent() && input_answer_line_end(c, &answer_open, &answer_cr);
}

int read_key_echo()
{
    flush_output();
    key_in_terminal = false;
    int c;
    do
        c = input_byte(&keys);
    while (c != KEY_END && ends_the_answer(c));
    if (c == KEY_END)
        return c;
    if (is_echoed(c)) {
        char echo = (char)c;
        write_console(&echo, 1);
        flush_output();
        if (question_row_open) // the question is on the terminal: so is its answer
            write_question(&echo, 1);
    }
    // From a pipe or a file, the line end typed after an answer belongs to it:
    // "echo y | keplu" answers Y and must not stop the search on the line feed.
    if (stdin_tty)
        open_answer();
    else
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

static int terminal_key_waiting()
{
    struct pollfd p = {0, POLLIN, 0};
    if (retry([&] { return poll(&p, 1, 0); }) <= 0)
        return 0;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
        return input_ready(&keys, false); // the read tells a hang-up from a key
    key_in_terminal = true;
    return 1;
}

// Whether a key is waiting, looked for now.
static int key_now()
{
    if (!stdin_tty)
        return input_ready(&keys, false);
    if (!answer_is_recent())
        return terminal_key_waiting();
    return input_key_after_answer(&keys, ends_the_answer);
}

// The walk has seen a key waiting: run_search may stop it in a slow call.
static std::atomic<bool> walk_saw_key;

int key_waiting()
{
    if (keys.pos < keys.len || key_in_terminal)
        return walk_saw_key = true, 1;
    if (keys.ended || !poll_due())
        return 0;
    int waiting = key_now();
    if (waiting)
        walk_saw_key = true;
    return waiting;
}

// A key seen here may already be out of the pipe, in the key buffer: the
// walk says it saw one, or a slow call it makes before its next look at
// the keys would hide the key from run_search.
bool wait_for_key_or(int fd)
{
    for (;;) {
        if (keys.pos < keys.len || key_in_terminal)
            return walk_saw_key = true;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {keys.ended ? -1 : 0, POLLIN, 0}};
        if (retry([&] { return poll(p, 2, -1); }) < 0)
            return false; // the caller looks again
        if (p[1].revents && key_now())
            return walk_saw_key = true;
        if (p[0].revents)
            return false;
    }
}

// Empties the key buffer, KEY_FLUSH_READS calls at a time.  A terminal
// queues far more than the 16 keys of a DOS key buffer, so there each call
// takes every key waiting: a command typed ahead must not reach the shell
// cut short.  This is the only place keys are thrown away.
void read_key_nowait()
{
    if (stdin_tty) {
        keys.pos = keys.len;
        tcflush(0, TCIFLUSH);
        key_in_terminal = answer_open = false;
    } else if (input_ready(&keys, false)) {
        keys.pos++;
    }
}

int read_line(char *buf, int size)
{
    flush_output();
    key_in_terminal = false;
    // The Enter pressed by habit after the answer that asks for this line
    // (R) is the answer's: an empty line within a second of it is not this
    // one.  Any other line end is the line's own.
    bool after_answer = answer_is_recent() && !answer_cr;
    answer_open = false;
    if (stdin_tty)
        apply_mode(&shell_mode); // the user's own line editing and echo
    int n = input_line(&keys, buf, size);
    if (n == 0 && after_answer) {
        answer_open = true;
        if (answer_is_recent())
            n = input_line(&keys, buf, size);
        answer_open = false;
    }
    if (stdin_tty) {
        apply_mode(&key_mode);
        if (n != LINE_END)
            row_has_text = question_row_open = false; // the terminal echoed the line end
    }
    // No file name holds a NUL, and a control character is a slip (an
    // arrow key, say): such a name is refused and asked for again.
    for (int i = 0; i < n; i++)
        if ((unsigned char)buf[i] < 0x20 || buf[i] == 0x7F)
            buf[0] = '\0', n = 0;
    return n;
}

// ---- The walk's own thread -------------------------------------------------
//
// A call that a slow file server holds up (an open or a read that takes
// seconds) cannot be cut short: not even a signal ends it before the
// server answers.  So where a key can stop the walk, the walk runs on a
// thread of its own and the program's thread waits for it; a key that
// comes while the walk is held up in such a call ends the wait, and the
// program goes on to the total as if the walk had returned.  The walk is
// left in its call and never runs again: once the call returns, its thread
// sleeps until the process ends.  Signals are handled on the walk's thread
// while it runs, as they would be on a walk of the program's thread.

static struct {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
    int (*search)(const char *path);
    const char *path;
    sigset_t signals;         // the program's signal mask, the walk's to use
    int result;
    bool done;                // search has returned
    bool in_call;             // the walk waits in a slow call, since:
    struct timespec since;
    std::atomic<bool> left;   // the program went on without it
} walk;
static thread_local bool on_walk_thread;

// A call that lasted this long is a slow file system's, not a busy machine's.
enum { SLOW_CALL_MS = 20 };

[[noreturn]] static void sleep_for_ever()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        pause();
}

void slow_call_begin()
{
    if (!on_walk_thread)
        return;
    int saved = errno;
    pthread_mutex_lock(&walk.lock);
    walk.in_call = true;
    clock_gettime(CLOCK_MONOTONIC, &walk.since);
    pthread_mutex_unlock(&walk.lock);
    errno = saved;
}

void slow_call_end()
{
    if (!on_walk_thread)
        return;
    int saved = errno;
    pthread_mutex_lock(&walk.lock);
    walk.in_call = false;
    bool left = walk.left;
    pthread_mutex_unlock(&walk.lock);
    if (left)
        sleep_for_ever();
    errno = saved;
}

// A signal that reaches the walk after it was left belongs to the program's
// thread, which runs on without it: it is sent on there.
static bool forwarded_from_left_walk(int sig)
{
    if (!on_walk_thread || !walk.left)
        return false;
    kill(getpid(), sig); // the program's thread takes it: it blocks no signal now
    return true;
}

static void *run_walk(void *)
{
    on_walk_thread = true;
    static char alternate_stack[64 * 1024]; // a crash from an exhausted stack, on this thread too
    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    stack_t was; // the thread's own, where a runtime gave it one (a sanitizer's)
    sigaltstack(&stack, &was);
    pthread_setname_np(pthread_self(), "keplu walk");
    pthread_sigmask(SIG_SETMASK, &walk.signals, nullptr);
    int result = walk.search(walk.path);
    // Given back as found, with no signal to come meanwhile: a runtime
    // frees the stack it made at the thread's end, and ours is no such.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sigaltstack(&was, nullptr);
    pthread_mutex_lock(&walk.lock);
    walk.result = result;
    walk.done = true;
    pthread_cond_signal(&walk.ended);
    pthread_mutex_unlock(&walk.lock);
    return nullptr;
}

// A key typed and not yet taken, or one the walk has seen.  Bytes that
// come within the second after an answer may be its line end, which the
// walk drops: only the walk can tell, by reading them, so until the second
// is over they are no key here.
static bool key_pending(bool answer_may_end, const struct timespec &answered)
{
    if (walk_saw_key)
        return true;
    if (answer_may_end && ms_since(answered) < ANSWER_MS)
        return false;
    int n = 0;
    return ioctl(0, FIONREAD, &n) == 0 && n > 0;
}

int run_search(int (*search)(const char *path), const char *path)
{
    // A key from a file, or from a pipe whose writers are gone, is there
    // at once or never: the walk sees it itself.
    struct stat st;
    struct pollfd p = {0, POLLIN, 0};
    bool stoppable = !keys.ended && fstat(0, &st) == 0 &&
                     (stdin_tty || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) &&
                     retry([&] { return poll(&p, 1, 0); }) >= 0 && !(p.revents & POLLHUP);
    if (!stoppable)
        return search(path);
    walk.search = search;
    walk.path = path;
    // Taken before the walk's thread starts: from then on, the answer's
    // state is the walk's.
    bool answer_may_end = answer_is_recent();
    struct timespec answered = answered_at;
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &walk.signals);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run_walk, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &walk.signals, nullptr);
        return search(path); // no thread to be had: the walk as it always ran
    }
    pthread_mutex_lock(&walk.lock);
    while (!walk.done) {
        struct timespec tick;
        clock_gettime(CLOCK_REALTIME, &tick);
        tick.tv_nsec += 5 * 1000000;
        tick.tv_sec += tick.tv_nsec / 1000000000;
        tick.tv_nsec %= 1000000000;
        pthread_cond_timedwait(&walk.ended, &walk.lock, &tick);
        if (!walk.done && walk.in_call && ms_since(walk.since) >= SLOW_CALL_MS &&
            key_pending(answer_may_end, answered)) {
            walk.left = true;
            pthread_mutex_unlock(&walk.lock);
            pthread_detach(thread);
            pthread_sigmask(SIG_SETMASK, &walk.signals, nullptr);
            return 1; // stopped, as by any key
        }
    }
    int result = walk.result;
    pthread_mutex_unlock(&walk.lock);
    pthread_join(thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &walk.signals, nullptr);
    return result;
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

static void list_pause()
{
    const timespec moment = {0, 1000000};
    nanosleep(&moment, nullptr);
}

static const file_ops list_ops = {write_list, take_back_list, list_byte_at, list_end,
                                  list_disk_full, nullptr, list_pause};

// Errors of the list's own, in last_error; report_file_error names the list.
enum {
    LIST_LOCKED = -1,   // another keplu is writing it
    LIST_REPLACED = -2, // the name names another object than the one asked about
    LIST_CHANGED = -3,  // no longer the empty file this run wrote
};

// The directory a name of the list is in, held open so that what is looked
// up and what is then opened or deleted are entries of one directory, even
// if a link is put in place of a directory on the name's way meanwhile.
// Opened for lookups only: a directory that may be searched but not listed
// will do.
struct list_place {
    int dir;        // -1 when not open
    char base[256]; // the name's last part in it ("." for a name ending in "/")
};

#ifdef O_PATH
static const int LOOK_UP_ONLY = O_PATH;
#else
static const int LOOK_UP_ONLY = O_RDONLY;
#endif

static void close_place(list_place *p)
{
    if (p->dir >= 0)
        close(p->dir);
    p->dir = -1;
}

static bool open_place(list_place *p, const char *name)
{
    close_place(p);
    const char *slash = strrchr(name, '/');
    const char *base = slash ? slash + 1 : name;
    char dir[PATH_MAX];
    size_t dir_len = !slash ? 0 : slash == name ? 1 : (size_t)(slash - name);
    if (strlen(base) >= sizeof p->base || dir_len >= sizeof dir) {
        last_error = ENAMETOOLONG;
        return false;
    }
    strcpy(p->base, base[0] ? base : ".");
    memcpy(dir, slash ? name : ".", slash ? dir_len : 1);
    dir[slash ? dir_len : 1] = '\0';
    p->dir = open_retry(dir, LOOK_UP_ONLY | O_DIRECTORY | O_CLOEXEC);
    if (p->dir < 0)
        last_error = errno;
    return p->dir >= 0;
}

// The entry of the name itself, no link followed.
static bool entry_at(const list_place *p, struct stat *st)
{
    return fstatat(p->dir, p->base, st, AT_SYMLINK_NOFOLLOW) == 0;
}

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What list_look_up found, for list_open.
static struct {
    char name[256];
    list_place place;
    int error;          // why place could not be opened
    bool found;         // an entry of the name was there
    struct stat entry;  // ... this one, the name itself
    bool target;        // ... and what it names, links followed, was there:
    struct stat file;
} asked = {"", {-1, ""}, 0, false, {}, false, {}};

int list_look_up(const char *name)
{
    size_t n = strlen(name) < sizeof asked.name ? strlen(name) : sizeof asked.name - 1;
    memcpy(asked.name, name, n);
    asked.name[n] = '\0';
    asked.found = asked.target = false;
    asked.error = 0;
    if (!open_place(&asked.place, name)) {
        asked.error = last_error;
        return 0; // nothing can be there; opening it will say why
    }
    asked.found = entry_at(&asked.place, &asked.entry);
    asked.target = asked.found && fstatat(asked.place.dir, asked.place.base, &asked.file, 0) == 0;
    return asked.found;
}

// Whether fd, just opened at the place asked about, is what the lookup
// found there, and name still names it.
static bool is_asked_about(int fd, const char *name)
{
    struct stat opened, entry, whole;
    if (fstat(fd, &opened) != 0 || !entry_at(&asked.place, &entry) || stat(name, &whole) != 0)
        return false;
    if (!same_file(opened, whole))
        return false;
    if (!asked.found) // created now: the name is the file itself
        return same_file(entry, opened);
    return same_file(entry, asked.entry) && (!asked.target || same_file(opened, asked.file));
}

// Opens the list where list_look_up looked, as what it found there: an
// entry that was there is opened, never created (but for the target of a
// dangling link, written through); where nothing was, a new file is made,
// and nothing put there meanwhile is opened.
static int open_asked_about(const char *name, bool append)
{
    if (strcmp(name, asked.name) != 0 || asked.place.dir < 0)
        list_look_up(name);
    if (asked.place.dir < 0) {
        last_error = asked.error;
        return -1;
    }
    int flags = O_APPEND | O_CLOEXEC | O_NOCTTY;
    if (!asked.found)
        flags |= O_CREAT | O_EXCL;
    else if (!asked.target)
        flags |= O_CREAT;
    // Appending reads the old end to mend it; a list that may be written
    // but not read is appended to as it is.
    int at = asked.place.dir;
    const char *base = asked.place.base;
    int fd = append ? retry([&] { return openat(at, base, O_RDWR | flags, 0666); }) : -1;
    if (fd < 0)
        fd = retry([&] { return openat(at, base, O_WRONLY | flags, 0666); });
    if (fd < 0) {
        last_error = errno;
        return -1;
    }
    if (!is_asked_about(fd, name)) {
        close(fd);
        last_error = LIST_REPLACED;
        return -1;
    }
    return fd;
}

struct list_stream {
    line_file lines;
    bool writing;      // open, and no write has failed: lines may still go out
    bool regular;      // a regular file, this one:
    struct stat file;
    int held;          // after the close: the file, its lock kept; -1 when none
    list_place place;  // where list_deletable found it
    char buf[8192];    // a write per hundred lines or so
};
static list_stream the_list = {{}, false, false, {}, -1, {-1, ""}, {}};

// A list another run is writing is not touched: this run fails at once
// rather than wait, or glue its lines into the other's.  Where the system
// gives no lock (ENOLCK), the list is written without one.
static bool lock_list(int fd)
{
    if (retry([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK)
        return true;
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
    if (the_list.held >= 0) // a list closed before: this one takes its place
        close(the_list.held);
    the_list.held = -1;
    close_place(&the_list.place);
    int fd = open_asked_about(name, append);
    close_place(&asked.place); // its descriptor is the walk's now
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            last_error = errno;
            close(fd);
        }
        return nullptr;
    }
    // Only a regular file is locked and emptied: a device or a pipe keeps
    // nothing.  Nothing is emptied before the lock is held.
    the_list.regular = S_ISREG(st.st_mode);
    if (the_list.regular && !lock_list(fd)) {
        close(fd);
        return nullptr;
    }
    if (the_list.regular && !append && ftruncate(fd, 0) != 0) {
        last_error = errno;
        close(fd);
        return nullptr;
    }
    the_list.file = st;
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
    // A copy of the descriptor keeps the lock; closing the one written
    // through still reports what the file system could not store.
    s->held = s->regular ? fcntl(s->lines.handle, F_DUPFD_CLOEXEC, 0) : -1;
    if (close(s->lines.handle) != 0 && !failed) {
        last_error = errno;
        failed = 1;
    }
    s->lines.handle = -1;
    end_list_change();
    return failed;
}

// The name itself is the file this run wrote: looked up in s->place and as
// a whole, no link followed at its end.
static bool names_the_list(list_stream *s, const char *name)
{
    struct stat entry, whole;
    return entry_at(&s->place, &entry) && S_ISREG(entry.st_mode) && same_file(entry, s->file) &&
           lstat(name, &whole) == 0 && same_file(whole, s->file);
}

int list_deletable(list_stream *s, const char *name)
{
    return s->regular && s->held >= 0 && open_place(&s->place, name) && names_the_list(s, name);
}

int list_delete(list_stream *s, const char *name)
{
    struct stat now;
    if (s->place.dir < 0 || !names_the_list(s, name) || fstat(s->held, &now) != 0 ||
        now.st_size != 0) {
        last_error = LIST_CHANGED;
        return DELETE_REFUSED;
    }
    if (unlinkat(s->place.dir, s->place.base, 0) != 0) {
        last_error = errno;
        return DELETE_FAILED;
    }
    return 0;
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
    if (forwarded_from_left_walk(sig))
        return;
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

// prefix, ": ", name and ": " where there is one, then the words for the
// last failure, on a line of the error stream.
static void report(const char *prefix, const char *name)
{
    flush_output();
    end_row(); // the report on a line of its own, not behind a question or over a status line
    char buf[512];
    text_sink sink = {buf, sizeof buf - 1, 0};
    sink_put(&sink, prefix, (int)strlen(prefix));
    sink_put(&sink, ": ", 2);
    if (name) {
        console_name(&sink, name, (int)strlen(name)); // no control character reaches the terminal
        sink_put(&sink, ": ", 2);
    }
    const char *text = last_error == LIST_LOCKED     ? "locked by another process"
                       : last_error == LIST_REPLACED ? "changed since it was looked up"
                       : last_error == LIST_CHANGED  ? "changed since it was written"
                                                     : strerror(last_error);
    sink_put(&sink, text, (int)strlen(text));
    buf[sink.len++] = '\n';
    write_all(2, buf, (size_t)sink.len);
}

void report_error(const char *prefix)
{
    report(prefix, nullptr);
}

void report_file_error(const char *name)
{
    report("Error", name);
}

void exit_process(int status)
{
    flush_output();
    end_row(); // the shell's prompt on a line of its own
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
