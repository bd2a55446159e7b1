// The directory search of platform.h on POSIX systems: the DOS search with
// DOS wildcards and DOS attributes, over the entries of real directories.
#include "platform.h"
#include "posix.h"
#include "posix_dir.h"
#include "posix_readahead.h"
#include "wildcard.h"

#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

path_rules platform_paths = {'/', false, true};

// Opens name, relative to the directory at (AT_FDCWD: the current one).
static int open_dir_at(int at, const char *name)
{
    return retry([&] { return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

bool start_reader(dir_reader *r, int fd)
{
    r->fd = fd;
#if READ_WITH_GETDENTS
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

// Opens path (relative to the directory at, or AT_FDCWD) for reading;
// false (errno set) when it cannot be read.
static bool open_reader(dir_reader *r, int at, const char *path)
{
    int fd = open_dir_at(at, path);
    if (fd < 0)
        return false;
    return start_reader(r, fd);
}

bool read_entry(dir_reader *r, const char **name, unsigned char *type)
{
#if READ_WITH_GETDENTS
    if (r->pos >= r->len) {
        ssize_t n = retry([&] { return getdents64(r->fd, r->buf, sizeof r->buf); });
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

void close_reader(dir_reader *r)
{
#if READ_WITH_GETDENTS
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
    int ahead;               // read-ahead's handle while it serves the search, -1 otherwise
    dir_reader dir;
    char path[256];          // of the directory, when it fits; "" otherwise
    char pattern[256];       // the name part of the pattern
    bool match_all;          // the pattern is "*.*": no need to match
    int mask;                // attributes asked for
    const char *name;        // of the entry last found, inside dir's buffer
    int attrib;              // of that entry
    long long size;          // of that entry, once known
    bool size_known;
};
enum { SEARCH_SLOTS = 48, NO_SLOT = 0xFF };
static search_slot slots[SEARCH_SLOTS];

// The slot of a search: the record's first byte is all the POSIX layer keeps in it.
static search_slot *slot_of(const find_entry *entry)
{
    unsigned i = entry->record[0];
    return i < SEARCH_SLOTS && slots[i].used ? &slots[i] : nullptr;
}

bool is_dot_name(const char *name)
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
int attributes_at(int dir_fd, const char *name, unsigned char type, long long *size)
{
    const int plain = 0x80; // a file: a bit of our own, cleared below
    int attrib = plain;
    *size = -1;
    if (type == DT_UNKNOWN)
        type = type_of(dir_fd, name);
    if (type == DT_DIR) {
        attrib = FA_DIREC;
    } else if (type == DT_LNK) {
        struct stat st;
        if (fstatat(dir_fd, name, &st, 0) != 0 || S_ISDIR(st.st_mode))
            return -1;
        *size = st.st_size; // a link to a file is judged by its target
    } else if (type == DT_UNKNOWN) {
        return -1; // gone since the directory was read
    }
    if (name[0] == '.' && !is_dot_name(name))
        attrib |= FA_HIDDEN;
    return attrib & ~plain;
}

static int attributes_of(search_slot *slot, const char *name, unsigned char type)
{
    int attrib = attributes_at(slot->dir.fd, name, type, &slot->size);
    slot->size_known = slot->size >= 0;
    return attrib;
}

static bool wanted(const search_slot *slot, int attrib)
{
    // As DOS does: hidden, system and directory entries only when asked for.
    return (attrib & ~slot->mask & (FA_HIDDEN | FA_SYSTEM | FA_DIREC)) == 0;
}

// The next entry of a search read-ahead serves.
static int served_entry(search_slot *slot)
{
    long long size;
    if (!ahead_next(slot->ahead, &slot->name, &slot->attrib, &size))
        return 1;
    slot->size = size;
    slot->size_known = size >= 0;
    return 0;
}

static int next_entry(search_slot *slot)
{
    if (slot->ahead >= 0)
        return served_entry(slot);
    const char *name;
    unsigned char type;
    while (read_entry(&slot->dir, &name, &type)) {
        if (!slot->match_all && !match_wildcard(slot->pattern, name))
            continue;
        int attrib = attributes_of(slot, name, type);
        if (attrib < 0 || !wanted(slot, attrib))
            continue;
        slot->name = name;
        slot->attrib = attrib;
        return 0;
    }
    return 1;
}

static void set_path(search_slot *slot, const char *dir)
{
    size_t n = strlen(dir);
    if (n < sizeof slot->path)
        memcpy(slot->path, dir, n + 1);
    else
        slot->path[0] = '\0';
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
        if (&s != slot && s.used && s.dir.fd >= 0 && len > parent_len && len < n && dir[len] == '/' &&
            memcmp(s.path, dir, len) == 0) {
            parent = &s;
            parent_len = len;
        }
    }
    bool opened = parent ? open_reader(&slot->dir, parent->dir.fd, dir + parent_len + 1)
                         : open_reader(&slot->dir, AT_FDCWD, dir);
    if (!opened)
        return false;
    set_path(slot, dir);
    return true;
}

int find_first(const char *pattern, int mask, find_entry *entry)
{
    entry->record[0] = NO_SLOT;
    search_slot *slot = nullptr;
    for (int i = 0; i < SEARCH_SLOTS && !slot; i++)
        if (!slots[i].used) {
            slot = &slots[i];
            entry->record[0] = (unsigned char)i;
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
    slot->ahead = -1;
    bool whole = slot->match_all && mask == ATTR_ALL; // a walk's search: read-ahead may serve it
    if (whole) {
        int error;
        int h = ahead_first(dir, &error);
        if (h == AHEAD_EMPTY) {
            if (error)
                last_error = error;
            entry->record[0] = NO_SLOT;
            return 1;
        }
        if (h >= 0) {
            slot->ahead = h;
            slot->dir.fd = -1;
            set_path(slot, dir);
            slot->used = true;
            return next_entry(slot);
        }
    }
    if (!open_from_parent(slot, dir)) {
        last_error = errno;
        entry->record[0] = NO_SLOT;
        return 1;
    }
    slot->used = true;
    int rc = next_entry(slot);
    if (whole)
        ahead_opened(&slot->ahead, slot->path, &slot->dir);
    return rc;
}

int find_next(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? next_entry(slot) : 1;
}

void find_close(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (slot) {
        ahead_close(&slot->ahead);
        if (slot->dir.fd >= 0)
            close_reader(&slot->dir);
        slot->used = false;
    }
    entry->record[0] = NO_SLOT;
}

const char *entry_name(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->name : "";
}

int entry_attrib(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->attrib : 0;
}

long long size_at(int dir_fd, const char *name)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0
               ? st.st_size
               : LLONG_MAX; // gone since it was read: never list it
}

// The size of an entry of a search read-ahead serves, which holds no
// directory open (read-ahead fetches the sizes the walk asks for).
static long long size_by_path(const search_slot *slot)
{
    char path[PATH_MAX];
    size_t n = strlen(slot->path), m = strlen(slot->name);
    if (n == 0 || n + 1 + m >= sizeof path)
        return LLONG_MAX;
    memcpy(path, slot->path, n);
    path[n] = '/';
    memcpy(path + n + 1, slot->name, m + 1);
    return size_at(AT_FDCWD, path);
}

long long entry_size(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (!slot)
        return LLONG_MAX;
    if (slot->attrib & FA_DIREC)
        return 0;
    if (!slot->size_known) {
        // Only names that may be listed get here: the stat is paid for them alone.
        slot->size = slot->dir.fd >= 0 ? size_at(slot->dir.fd, slot->name) : size_by_path(slot);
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
