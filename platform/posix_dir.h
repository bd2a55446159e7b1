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
// Takes up a reader given back, on fd: its directory opened again.  false
// (fd closed) when that is another directory now: one was put in its place.
bool resume_reader(dir_reader *r, int fd);

// Opens name (relative to the directory at, or AT_FDCWD) as a directory;
// a link is followed only where follow says so.
int open_dir_at(int at, const char *name, bool follow);
// The walk is short of descriptors: one directory it holds open is closed,
// to be opened again by its path when it is needed.  With none left to
// close, the walk ends with err's reason; a directory is never passed over.
void give_back_or_end(int err);

// The DOS attributes of the entry name of the directory open on dir_fd, -1
// when it is not shown.  *size is its size where judging it told it (a
// link is judged by its target), -1 otherwise.
int attributes_at(int dir_fd, const char *name, unsigned char type, long long *size);
// The size of name as entry_size tells it: larger than any limit when it
// is gone.
long long size_at(int dir_fd, const char *name);
// "." and "..".
bool is_dot_name(const char *name);

#endif
