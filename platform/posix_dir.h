// What the POSIX directory search (posix_dir.cpp) shares with its read-ahead
// (posix_readahead.cpp): reading the entries of a directory and judging
// each one, the same way in both.
#ifndef KEPLU_POSIX_DIR_H
#define KEPLU_POSIX_DIR_H

// How a directory's entries are read, chosen here once: on Linux straight
// from getdents64 into a buffer of our own (opendir would add a stat of
// every directory), elsewhere through readdir.
#if defined(__linux__)
#define READ_WITH_GETDENTS 1
#else
#define READ_WITH_GETDENTS 0
#endif

// Whether the kernel may have openat2, which opens a path following no
// link on any component in one call; elsewhere it is done a component at a
// time.
#if defined(__linux__)
#define HAVE_OPENAT2 1
#else
#define HAVE_OPENAT2 0
#endif

#include <dirent.h>
#include <errno.h>
#include <sys/types.h>

// An open that failed for want of descriptors or memory: the walk gives one
// back and tries again, never passing the directory over.
inline bool short_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// The entries of one open directory, read in large batches.
struct dir_reader {
    int fd; // -1 when closed
#if READ_WITH_GETDENTS
    alignas(8) char buf[16384]; // records hold 64-bit fields
    int pos, len;
    off_t resume; // given back: where the next batch is read from
#else
    DIR *dir;
    long taken; // entries read: how many a directory opened again skips
#endif
    dev_t dev; // given back: the directory that must be found again
    ino_t ino;
};

// Reads the directory open on fd (which it takes over); false (errno set,
// fd closed) when it cannot be read.
bool start_reader(dir_reader *r, int fd);
// The next entry's name and type (DT_*), valid until the next call; false
// at the end (an error reading counts as the end, as on DOS).
bool read_entry(dir_reader *r, const char **name, unsigned char *type);
void close_reader(dir_reader *r);
// Closes the directory but keeps the place: the entries buffered stay, and
// reading goes on where it stopped once the directory is opened again.
void give_back_reader(dir_reader *r);

// Opens the directory at path, following a link in its last component only
// where follow says so.  While the system has no descriptor to give, the
// walk gives back one it holds and tries again; with none left it ends,
// with the system's reason: a directory is never passed over for want of
// one.  -1 (errno set) when the open fails otherwise.
int open_dir_by_path(const char *path, bool follow);
// Opens path, as open_dir_by_path does, for a reader given back, which
// then reads on where it stopped.  false (r->fd -1) when the directory is
// gone or another one stands in its place: it has no more entries.
bool reopen_reader(dir_reader *r, const char *path, bool follow);

// The DOS attributes of the entry name of the directory open on dir_fd, -1
// when it is not shown.  *size is its size where judging it told it (a
// link is judged by its target), -1 otherwise.
int attributes_at(int dir_fd, const char *name, unsigned char type, long long *size);
// The size of name as entry_size tells it: larger than any limit when it
// is gone.
long long size_at(int dir_fd, const char *name);

#endif
