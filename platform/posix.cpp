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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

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

static void on_fatal_signal(int sig)
{
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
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
    const int fatal[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int sig : fatal)
        catch_signal(sig, on_fatal_signal);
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

// Ends the terminal's row where the cursor is behind text, so what comes
// next (an error report, the shell's prompt) starts a line of its own.
static void end_row()
{
    if (stdout_tty && row_has_text)
        write_console("\n", 1);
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

// Columns that n bytes of console text take.
static int text_columns(const char *text, int n)
{
    int columns = 0;
    for (int i = 0; i < n;) {
        shown_char ch = next_shown_char(text + i, n - i);
        columns += ch.columns;
        i += ch.bytes;
    }
    return columns;
}

void console_name(text_sink *sink, const char *bytes, int n)
{
    // Names are shown as their bytes are, but for control characters: a
    // name must not set the window's title, clear the screen or split a line.
    for (int i = 0; i < n;) {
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
    int room = width - text_columns(lead_shown, lead_sink.len);
    int n = (int)strlen(path);
    int columns = text_columns(path, n);
    if (columns <= room)
        return path;
    // The end of the path, whole characters of it, behind the ellipsis.
    room -= text_columns(mark, mark_sink.len);
    int start = 0;
    while (start < n && columns > room) {
        shown_char ch = next_shown_char(path + start, n - start);
        columns -= ch.columns;
        start += ch.bytes;
    }
    static char shown[sizeof mark + 256];
    if (room < 0 || n - start > 255)
        return "";
    memcpy(shown, mark, (size_t)mark_sink.len);
    memcpy(shown + mark_sink.len, path + start, (size_t)(n - start) + 1);
    return shown;
}

// ---- Keyboard -----------------------------------------------------------

// Reads standard input: what is there already when not asked to wait.  A
// terminal is read a byte at a time, so a key typed ahead that the
// program does not take stays for the shell.
static int fill_from_stdin(unsigned char *buf, int size, bool wait)
{
    if (!wait) {
        struct pollfd p = {0, POLLIN, 0};
        if (retry([&] { return poll(&p, 1, 0); }) <= 0)
            return -1;
    }
    ssize_t n = read_retry(0, buf, stdin_tty ? 1 : (size_t)size);
    return n > 0 ? (int)n : 0; // an error reading counts as the end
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
static bool answer_open;            // a line end may still belong to the last answer
static bool answer_cr;              // ... and its CR has been dropped
static struct timespec answered_at; // when the answer was read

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
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (now.tv_sec - answered_at.tv_sec) * 1000LL +
                   (now.tv_nsec - answered_at.tv_nsec) / 1000000;
    answer_open = ms < 1000;
    return answer_open;
}

// true when key c is the line end of the last answer: it is dropped.
static bool ends_the_answer(int c)
{
    if (!answer_is_recent())
        return false;
    if (c == '\r' && !answer_cr) {
        answer_cr = true;
        return true;
    }
    answer_open = false;
    return c == '\n';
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

int key_waiting()
{
    if (keys.pos < keys.len || key_in_terminal)
        return 1;
    if (keys.ended || !poll_due())
        return 0;
    if (!stdin_tty)
        return input_ready(&keys, false);
    if (!answer_is_recent())
        return terminal_key_waiting();
    if (!input_ready(&keys, false))
        return 0;
    if (ends_the_answer(keys.buf[keys.pos])) {
        keys.pos++;
        return 0;
    }
    return 1;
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
    answer_open = false; // a line of the terminal's own: its line end is its own
    if (stdin_tty)
        apply_mode(&shell_mode); // the user's own line editing and echo
    int n = input_line(&keys, buf, size);
    if (stdin_tty) {
        apply_mode(&key_mode);
        if (n != LINE_END)
            row_has_text = false; // the terminal echoed the line end
    }
    return n;
}

// ---- The list file ------------------------------------------------------

static int write_list(int fd, const char *bytes, unsigned n)
{
    ssize_t w = retry([&] { return write(fd, bytes, n); });
    if (w < 0)
        last_error = errno;
    return (int)w;
}

static bool cut_list(int fd, long offset)
{
    // A list that is no regular file (/dev/full) has nothing to cut.
    if ((ftruncate(fd, offset) != 0 && errno != EINVAL) || lseek(fd, offset, SEEK_SET) < 0) {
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
    return lseek(fd, 0, SEEK_END);
}

static void list_disk_full()
{
    last_error = ENOSPC;
}

static const file_ops list_ops = {write_list, cut_list, list_byte_at, list_end, list_disk_full};

struct list_stream {
    line_file lines;
    char buf[8192]; // a write per hundred lines or so
};
static list_stream the_list;

list_stream *list_open(const char *name, const char *mode)
{
    bool append = mode[0] == 'a';
    // Appending reads the old end to mend it; a list that may be written
    // but not read is appended to as it is.
    int fd = -1;
    if (append)
        fd = open_retry(name, O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd < 0)
        fd = open_retry(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC));
    if (fd < 0) {
        last_error = errno;
        return nullptr;
    }
    line_file_start(&the_list.lines, &list_ops, fd, append, the_list.buf, sizeof the_list.buf);
    return &the_list;
}

int list_write(list_stream *s, const char *text)
{
    return line_file_write(&s->lines, text);
}

int list_close(list_stream *s)
{
    int failed = line_file_flush(&s->lines);
    if (close(s->lines.handle) != 0 && !failed) {
        last_error = errno;
        failed = 1;
    }
    s->lines.handle = -1;
    return failed;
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
    end_row(); // the report on a line of its own, not behind a question or over a status line
    char buf[512];
    text_sink sink = {buf, sizeof buf - 1, 0};
    sink_put(&sink, prefix, (int)strlen(prefix));
    sink_put(&sink, ": ", 2);
    const char *text = strerror(last_error);
    sink_put(&sink, text, (int)strlen(text));
    buf[sink.len++] = '\n';
    write_all(2, buf, (size_t)sink.len);
}

void exit_process(int status)
{
    flush_output();
    end_row(); // the shell's prompt on a line of its own
    restore_terminal();
    _exit(status);
}

// ---- Start-up -------------------------------------------------------------

void posix_start()
{
    start_console();
    start_keyboard();
}
