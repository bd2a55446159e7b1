// A slow file system for the benchmark: shows SOURCE, read only, at
// MOUNTPOINT and waits DELAY (such as 200us, 1ms, or 20s for a server that
// hardly answers) in every lookup, getattr, open, opendir and directory
// read before answering, as a file server across a network would.  Up to 64 server threads answer at once, so calls made
// in parallel wait in parallel.  The kernel keeps what it learns for the
// FUSE defaults of 1 s (entries and attributes; failed lookups not at
// all), and directory reads return names and types only (no
// READDIRPLUS), so the size of a file costs a lookup of its own.  Calls
// on different directories run in parallel; lookups and reads within one
// directory wait for each other, since the libfuse 3.14 of Debian 12
// never asks the kernel for parallel directory operations (later releases
// can).
//
//   slowfs SOURCE MOUNTPOINT DELAY STATE
//
// It returns once the file system is mounted and serves in the
// background until it is unmounted.  STATE gets the server's process id
// at once and, when the server ends, the number of calls of each kind and
// the most calls that were waiting at one time.
#define FUSE_USE_VERSION 312
#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int source = -1;     // the source folder, opened before the mount
long delay_ns = 0;   // the wait added to every slow call
FILE *state_file;    // where the counts go at the end

enum call { lookup_or_getattr, open_file, open_dir, read_dir, call_kinds };
const char *const call_names[call_kinds] = {"lookup+getattr", "open", "opendir", "readdir"};
std::atomic<long> calls[call_kinds];
std::atomic<int> waiting, most_waiting;

// Waits the fixed delay, counting the call and how many wait together.
void wait_delay(call kind)
{
    // Without this the kernel may let a 200 us sleep run 50 us late.
    thread_local bool slack_set = false;
    if (!slack_set) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        slack_set = true;
    }
    calls[kind]++;
    int now = ++waiting;
    for (int most = most_waiting; now > most && !most_waiting.compare_exchange_weak(most, now);) {
    }
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += delay_ns;
    until.tv_sec += until.tv_nsec / 1000000000;
    until.tv_nsec %= 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    --waiting;
}

// FUSE paths start with '/'; the source is reached relative to its folder.
const char *relative(const char *path)
{
    return path[1] ? path + 1 : ".";
}

void *slow_init(fuse_conn_info *conn, fuse_config *cfg)
{
    conn->want &= ~FUSE_CAP_READDIRPLUS;
    cfg->entry_timeout = 1.0;
    cfg->attr_timeout = 1.0;
    cfg->negative_timeout = 0.0;
    cfg->use_ino = 1;
    return nullptr;
}

// The high-level library answers a lookup with a getattr, so both wait here.
int slow_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    wait_delay(lookup_or_getattr);
    return fstatat(source, relative(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int slow_readlink(const char *path, char *buf, size_t size)
{
    ssize_t n = readlinkat(source, relative(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

int slow_open(const char *path, fuse_file_info *fi)
{
    wait_delay(open_file);
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    int fd = openat(source, relative(path), O_RDONLY);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

int slow_read(const char *, char *buf, size_t size, off_t offset, fuse_file_info *fi)
{
    ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int)n;
}

int slow_release(const char *, fuse_file_info *fi)
{
    close((int)fi->fh);
    return 0;
}

// An open directory: the stream and the entry that did not fit last time.
struct open_directory {
    DIR *stream;
    dirent *pending;
    off_t offset;
};

int slow_opendir(const char *path, fuse_file_info *fi)
{
    wait_delay(open_dir);
    int fd = openat(source, relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR *stream = fdopendir(fd);
    if (!stream) {
        int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = (uint64_t)(uintptr_t) new open_directory{stream, nullptr, 0};
    return 0;
}

// Each read of a directory is one call that waits: entries are given with
// their offsets, so the library asks here again for every buffer the
// kernel wants filled instead of answering later reads from a copy.
int slow_readdir(const char *, void *buf, fuse_fill_dir_t fill, off_t offset, fuse_file_info *fi,
                 fuse_readdir_flags)
{
    wait_delay(read_dir);
    auto *d = (open_directory *)(uintptr_t)fi->fh;
    if (offset != d->offset) {
        seekdir(d->stream, offset);
        d->pending = nullptr;
        d->offset = offset;
    }
    for (;;) {
        if (!d->pending) {
            errno = 0;
            d->pending = readdir(d->stream);
            if (!d->pending)
                return errno ? -errno : 0;
        }
        struct stat st = {};
        st.st_ino = d->pending->d_ino;
        st.st_mode = DTTOIF(d->pending->d_type);
        off_t next = telldir(d->stream);
        if (fill(buf, d->pending->d_name, &st, next, (fuse_fill_dir_flags)0))
            return 0; // the kernel's buffer is full
        d->pending = nullptr;
        d->offset = next;
    }
}

int slow_releasedir(const char *, fuse_file_info *fi)
{
    auto *d = (open_directory *)(uintptr_t)fi->fh;
    closedir(d->stream);
    delete d;
    return 0;
}

int slow_statfs(const char *, struct statvfs *st)
{
    return fstatvfs(source, st) == 0 ? 0 : -errno;
}

void write_counts()
{
    for (int i = 0; i < call_kinds; i++)
        std::fprintf(state_file, "%s %ld\n", call_names[i], calls[i].load());
    std::fprintf(state_file, "most waiting at once %d\n", most_waiting.load());
    std::fclose(state_file);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: slowfs SOURCE MOUNTPOINT DELAY STATE (DELAY: 200us, 1ms, 20s)\n");
        return 2;
    }
    char *unit;
    double delay = std::strtod(argv[3], &unit);
    delay_ns = (long)(delay * (unit[0] == 's' ? 1e9 : unit[0] == 'm' ? 1e6 : unit[0] == 'u' ? 1e3 : 1));
    if (delay_ns < 0 || delay_ns > 60 * 1000000000L) {
        std::fprintf(stderr, "slowfs: a delay of %s is not between 0 and 60 s\n", argv[3]);
        return 2;
    }
    source = open(argv[1], O_RDONLY | O_DIRECTORY);
    state_file = std::fopen(argv[4], "w");
    if (source < 0 || !state_file) {
        std::perror(source < 0 ? argv[1] : argv[4]);
        return 1;
    }
    fuse_operations ops = {};
    ops.init = slow_init;
    ops.getattr = slow_getattr;
    ops.readlink = slow_readlink;
    ops.open = slow_open;
    ops.read = slow_read;
    ops.release = slow_release;
    ops.opendir = slow_opendir;
    ops.readdir = slow_readdir;
    ops.releasedir = slow_releasedir;
    ops.statfs = slow_statfs;

    char name[] = "slowfs", options[] = "-oro,fsname=slowfs,subtype=slowfs";
    char *args_v[] = {name, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(2, args_v);
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs)
        return 1;
    if (fuse_mount(fs, argv[2]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    // The parent returns now that the mount is there; the child serves.
    if (fuse_daemonize(0) != 0 || fuse_set_signal_handlers(fuse_get_session(fs)) != 0) {
        fuse_unmount(fs);
        fuse_destroy(fs);
        return 1;
    }
    std::fprintf(state_file, "pid %ld\n", (long)getpid());
    std::fflush(state_file);

    fuse_loop_config *config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(config, 64);
    fuse_loop_cfg_set_idle_threads(config, 64); // threads are kept, not made anew per burst
    int status = fuse_loop_mt(fs, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(fuse_get_session(fs));
    fuse_unmount(fs);
    fuse_destroy(fs);
    write_counts();
    return status == 0 ? 0 : 1;
}
