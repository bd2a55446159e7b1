// The services of platform.h on Linux and other POSIX systems.
//
// DOS semantics, as the list builder expects them, over POSIX calls: a
// directory search with DOS wildcards and DOS attributes, one-key answers
// from a terminal in non-canonical mode (or from the bytes of a pipe), a
// list file with CR LF line ends, and program texts converted from UTF-8
// to the locale's codeset.
#include "buffers.h"
#include "platform.h"
#include "posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int last_error; // errno of the last failed service, for report_error

// ---- System call helpers ----------------------------------------------

static ssize_t read_retry(int fd, void *buf, size_t n)
{
    ssize_t r;
    do
        r = read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Writes all n bytes, or as many as the system takes.
static void write_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        bytes += w;
        n -= (size_t)w;
    }
}

// Opens name, relative to the directory at (AT_FDCWD: the current one).
static int open_retry(int at, const char *name, int flags)
{
    int fd;
    do
        fd = openat(at, name, flags, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// ---- Directory search ---------------------------------------------------

path_rules platform_paths = {'/', false, true};

// The entries of one open directory, read in large batches.  On Linux they
// come straight from getdents64 into a buffer of our own: opendir would
// add a stat of every directory.
struct dir_reader {
    int fd; // -1 when closed
#ifdef __linux__
    alignas(8) char buf[16384]; // records hold 64-bit fields
    int pos, len;
#else
    DIR *dir;
#endif
};

// Opens path (relative to the directory at, or AT_FDCWD) for reading;
// false (errno set) when it cannot be read.
static bool open_reader(dir_reader *r, int at, const char *path)
{
    r->fd = open_retry(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (r->fd < 0)
        return false;
#ifdef __linux__
    r->pos = r->len = 0;
#else
    r->dir = fdopendir(r->fd);
    if (!r->dir) {
        close(r->fd);
        r->fd = -1;
        return false;
    }
#endif
    return true;
}

// The next entry's name and type (DT_*), valid until the next call; false
// at the end (an error reading counts as the end, as on DOS).
static bool read_entry(dir_reader *r, const char **name, unsigned char *type)
{
#ifdef __linux__
    if (r->pos >= r->len) {
        ssize_t n;
        do
            n = getdents64(r->fd, r->buf, sizeof r->buf);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        r->pos = 0;
        r->len = (int)n;
    }
    const struct dirent64 *d = (const struct dirent64 *)(r->buf + r->pos);
    r->pos += d->d_reclen;
#else
    const struct dirent *d = readdir(r->dir);
    if (!d)
        return false;
#endif
    *name = d->d_name;
    *type = d->d_type;
    return true;
}

static void close_reader(dir_reader *r)
{
#ifdef __linux__
    close(r->fd);
#else
    closedir(r->dir);
#endif
    r->fd = -1;
}

// A search in progress.  Its find_entry holds the slot's number; a path of
// at most 79 characters cannot nest deeper than the slots go.
struct search_slot {
    bool used;
    dir_reader dir;
    char path[256];          // of the directory, when it fits; "" otherwise
    char pattern[256];       // the name part of the pattern
    bool match_all;          // the pattern is "*.*": no need to match
    int mask;                // attributes asked for
    const char *name;        // of the entry last found, inside dir's buffer
    long long size;          // of that entry, once known
    bool size_known;
};
enum { SEARCH_SLOTS = 48, NO_SLOT = 0xFF };
static search_slot slots[SEARCH_SLOTS];

static search_slot *slot_of(const find_entry *entry)
{
    unsigned i = entry->state[0];
    return i < SEARCH_SLOTS && slots[i].used ? &slots[i] : nullptr;
}

static bool glob_match(const char *p, const char *s)
{
    const char *star = nullptr; // the last "*" seen, to retry from
    const char *retry = nullptr;
    while (*s) {
        if (*p == '*') {
            star = ++p;
            retry = s;
        } else if (*p == '?' || *p == *s) {
            p++;
            s++;
        } else if (star) {
            p = star;
            s = ++retry;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return *p == '\0';
}

bool match_wildcard(const char *pattern, const char *name)
{
    if (glob_match(pattern, name))
        return true;
    // DOS lets "NAME.*" match a name that has no extension at all.
    size_t n = strlen(pattern);
    if (n < 2 || pattern[n - 2] != '.' || pattern[n - 1] != '*' || strchr(name, '.'))
        return false;
    char stem[256];
    if (n - 2 >= sizeof stem)
        return false;
    memcpy(stem, pattern, n - 2);
    stem[n - 2] = '\0';
    return glob_match(stem, name);
}

static bool is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's type where the file system does not give it (DT_UNKNOWN).
static unsigned char type_of(int dir_fd, const char *name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return DT_UNKNOWN;
    return S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

// The DOS attributes of a directory entry, -1 when it is not shown: a
// dangling link, or a link to a directory (entering one could loop for
// ever).  The directory entry's type spares a stat for all the rest.
static int attributes_of(search_slot *slot, const char *name, unsigned char type)
{
    const int plain = 0x80; // a file: a bit of our own, cleared below
    int attrib = plain;
    slot->size_known = false;
    if (type == DT_UNKNOWN)
        type = type_of(slot->dir.fd, name);
    if (type == DT_DIR) {
        attrib = FA_DIREC;
    } else if (type == DT_LNK) {
        struct stat st;
        if (fstatat(slot->dir.fd, name, &st, 0) != 0 || S_ISDIR(st.st_mode))
            return -1;
        slot->size = st.st_size; // a link to a file is judged by its target
        slot->size_known = true;
    } else if (type == DT_UNKNOWN) {
        return -1; // gone since the directory was read
    }
    if (name[0] == '.' && !is_dot_name(name))
        attrib |= FA_HIDDEN;
    return attrib & ~plain;
}

static bool wanted(const search_slot *slot, int attrib)
{
    // As DOS does: hidden, system and directory entries only when asked for.
    return (attrib & ~slot->mask & (FA_HIDDEN | FA_SYSTEM | FA_DIREC)) == 0;
}

static int next_entry(search_slot *slot, find_entry *entry)
{
    const char *name;
    unsigned char type;
    while (read_entry(&slot->dir, &name, &type)) {
        if (!slot->match_all && !match_wildcard(slot->pattern, name))
            continue;
        int attrib = attributes_of(slot, name, type);
        if (attrib < 0 || !wanted(slot, attrib))
            continue;
        slot->name = name;
        entry->attrib = (unsigned char)attrib;
        entry->size = 0;
        entry->name[0] = '\0';
        return 0;
    }
    return 1;
}

// Opens dir for slot.  A search descends into the directories of the
// searches still open, so dir is most often inside one of them: opening it
// from there spares the kernel the walk down from the root.
static bool open_from_parent(search_slot *slot, const char *dir)
{
    size_t n = strlen(dir);
    const search_slot *parent = nullptr;
    size_t parent_len = 0;
    for (const search_slot &s : slots) {
        size_t len = strlen(s.path);
        if (&s != slot && s.used && len > parent_len && len < n && dir[len] == '/' &&
            memcmp(s.path, dir, len) == 0) {
            parent = &s;
            parent_len = len;
        }
    }
    bool opened = parent ? open_reader(&slot->dir, parent->dir.fd, dir + parent_len + 1)
                         : open_reader(&slot->dir, AT_FDCWD, dir);
    if (!opened)
        return false;
    if (n < sizeof slot->path)
        memcpy(slot->path, dir, n + 1);
    else
        slot->path[0] = '\0';
    return true;
}

int find_first(const char *pattern, int mask, find_entry *entry)
{
    entry->state[0] = NO_SLOT;
    search_slot *slot = nullptr;
    for (int i = 0; i < SEARCH_SLOTS && !slot; i++)
        if (!slots[i].used) {
            slot = &slots[i];
            entry->state[0] = (unsigned char)i;
        }
    if (!slot)
        return 1;
    const char *slash = strrchr(pattern, '/');
    const char *name_part = slash ? slash + 1 : pattern;
    char dir[PATH_MAX];
    if (!slash) {
        strcpy(dir, ".");
    } else if (slash == pattern) {
        strcpy(dir, "/");
    } else if ((size_t)(slash - pattern) < sizeof dir) {
        memcpy(dir, pattern, (size_t)(slash - pattern));
        dir[slash - pattern] = '\0';
    } else {
        return 1;
    }
    if (strlen(name_part) >= sizeof slot->pattern)
        return 1;
    strcpy(slot->pattern, name_part);
    slot->match_all = strcmp(name_part, "*.*") == 0;
    slot->mask = mask;
    if (!open_from_parent(slot, dir)) {
        last_error = errno;
        entry->state[0] = NO_SLOT;
        return 1;
    }
    slot->used = true;
    return next_entry(slot, entry);
}

int find_next(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? next_entry(slot, entry) : 1;
}

void find_close(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (slot) {
        close_reader(&slot->dir);
        slot->used = false;
    }
    entry->state[0] = NO_SLOT;
}

const char *entry_name(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->name : "";
}

long long entry_size(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (!slot)
        return LLONG_MAX;
    if (entry->attrib & FA_DIREC)
        return 0;
    if (!slot->size_known) {
        // Only names that may be listed get here: the stat is paid for them alone.
        struct stat st;
        slot->size = fstatat(slot->dir.fd, slot->name, &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? st.st_size
                         : LLONG_MAX; // gone since it was read: never list it
        slot->size_known = true;
    }
    return slot->size;
}

int current_dir(char *buf, int size)
{
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
        last_error = errno;
        return 1;
    }
    size_t n = strlen(cwd);
    if (n >= (size_t)size)
        return 1;
    memcpy(buf, cwd, n + 1);
    return 0;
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

static void put_program_text(text_sink *sink, const char *text, int n)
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

void print(const char *fmt, ...)
{
    char buf[1024]; // the longest text, the overwrite question with a 79-character name, is 173
    text_sink sink = {buf, sizeof buf, 0};
    va_list args;
    va_start(args, fmt);
    format_text(&sink, put_program_text, fmt, args);
    va_end(args);
    write_console(buf, (size_t)sink.len);
}

void posix_start()
{
    start_console();
    start_keyboard();
}

// ---- Keyboard -----------------------------------------------------------

// Reads standard input: what is there already when not asked to wait.
static int fill_from_stdin(unsigned char *buf, int size, bool wait)
{
    if (!wait) {
        struct pollfd p = {0, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, 0);
        while (r < 0 && errno == EINTR);
        if (r <= 0)
            return -1;
    }
    ssize_t n = read_retry(0, buf, (size_t)size);
    return n > 0 ? (int)n : 0; // an error reading counts as the end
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
    return n;
}

// ---- The list file ------------------------------------------------------

static int write_list(int fd, const char *bytes, unsigned n)
{
    ssize_t w;
    do
        w = write(fd, bytes, n);
    while (w < 0 && errno == EINTR);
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
        fd = open_retry(AT_FDCWD, name, O_RDWR | O_CREAT | O_CLOEXEC);
    if (fd < 0)
        fd = open_retry(AT_FDCWD, name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? 0 : O_TRUNC));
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
    restore_terminal();
    _exit(status);
}
