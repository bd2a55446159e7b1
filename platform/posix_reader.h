// The room below the POSIX directory search (posix_dir.cpp) and its
// read-ahead (posix_readahead.cpp), which both read directories through
// it, the same way: opening a directory, reading its entries and judging
// each one, and the descriptor budget, which gets a descriptor back from
// whoever holds one when the system has none to give.
#ifndef KEPLU_POSIX_READER_H
#define KEPLU_POSIX_READER_H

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

#include "walk_rules.h"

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
// at the end (an error reading counts as the end, as on DOS).  Inline: the
// walk and read-ahead take every entry through it.
#if READ_WITH_GETDENTS
// Reads the next batch of entries into r's buffer; false at the end.
bool read_batch(dir_reader *r);
inline bool read_entry(dir_reader *r, const char **name, unsigned char *type)
{
    if (r->pos >= r->len && !read_batch(r))
        return false;
    const struct dirent64 *d = (const struct dirent64 *)(r->buf + r->pos);
    r->pos += d->d_reclen;
    *name = d->d_name;
    *type = d->d_type;
    return true;
}
#else
bool read_entry(dir_reader *r, const char **name, unsigned char *type);
#endif
// true while entries read already wait in the reader's own buffer.
inline bool entries_buffered(const dir_reader *r)
{
#if READ_WITH_GETDENTS
    return r->pos < r->len;
#else
    (void)r;
    return false;
#endif
}
void close_reader(dir_reader *r);
// Closes the directory but keeps the place: the entries buffered stay, and
// reading goes on where it stopped once the directory is opened again.
void give_back_reader(dir_reader *r);
// Marks the reader closed without closing it: what it held went to a copy.
void forget_reader(dir_reader *r);

// ---- Opening directories ------------------------------------------------------

// Opens name (relative to the directory at, or AT_FDCWD) as a directory;
// a link is followed only where follow says so.  -1 with errno set.
int open_dir_at(int at, const char *name, bool follow);
// Opens path (relative to at) as a directory, following no link on any
// component: openat2 where the kernel has it, else a component at a time.
int open_no_links(int at, const char *path);
// The rest of dir below parent ("b/c" for "a/b/c" below "a", and for
// "a//b/c" below "a/"), or null when dir is not below it.  The rest never
// begins with "/": opened from parent's descriptor, it stays below parent.
const char *below(const char *parent, const char *dir);
// Notes where the walk started: dir, the directory a search opened on fd
// from where a link could still lead (its start).
void note_start(const char *dir, int fd);
// Opens a directory below the walk's start by its path: the start as the
// system resolved it, and nothing followed below.  A directory that is not
// below it (a search begun elsewhere) follows no link at all.
int open_below_start(const char *path);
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

// ---- The descriptor budget -----------------------------------------------------
//
// Each search in progress holds its directory open: one descriptor a level,
// and read-ahead holds those it reads ahead.  When the system has no
// descriptor (or no memory) for one more, a holder gives one back and opens
// its directory again, by its path, when it needs it; so a handful of
// descriptors search any tree.  Only when no holder has one to give does
// the walk end, with the system's reason: a directory is never passed over
// for want of one.

// The holders, in the order they are asked: the walk's own searches
// (outermost first), then read-ahead.
enum descriptor_holder { HOLDER_SEARCHES, HOLDER_AHEAD, HOLDERS };
// give_back closes one directory that holder holds open, keeping its place,
// and says whether it had one to close.
void hold_descriptors(descriptor_holder holder, bool (*give_back)());
// One descriptor given back, by the first holder in that order that has
// one; with none to give, the walk ends, err its reason.
void give_back_or_end(int err);

// ---- Judging entries -------------------------------------------------------------

// The DOS attributes of the entry name of the directory open on dir_fd, -1
// when it is not shown.  *size is its size where judging it told it (a
// link is judged by its target), -1 otherwise.  Inline: only a link or an
// entry of unknown type needs a stat (attributes_by_stat), and every entry
// is judged here.
int attributes_by_stat(int dir_fd, const char *name, unsigned char type, long long *size);
inline int attributes_at(int dir_fd, const char *name, unsigned char type, long long *size)
{
    if (type == DT_UNKNOWN || type == DT_LNK)
        return attributes_by_stat(dir_fd, name, type, size);
    *size = -1;
    int attrib = type == DT_DIR ? FA_DIREC : 0;
    if (name[0] == '.' && !is_dot_name(name))
        attrib |= FA_HIDDEN;
    return attrib;
}
// The size of name as entry_size tells it: larger than any limit when it
// is gone.
long long size_at(int dir_fd, const char *name);

#endif
