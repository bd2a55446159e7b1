// The directory search of platform.h on POSIX systems: the DOS search with
// DOS wildcards and DOS attributes, over the entries of real directories.
#include "platform.h"
#include "posix.h"
#include "wildcard.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// How a directory's entries are read, chosen here once: on Linux straight
// from getdents64 into a buffer of our own (opendir would add a stat of
// every directory), elsewhere through readdir.
#if defined(__linux__)
#define READ_WITH_GETDENTS 1
#else
#define READ_WITH_GETDENTS 0
#endif

path_rules platform_paths = {'/', false, true, false};

// Opens name, relative to the directory at (AT_FDCWD: the current one).
static int open_dir_at(int at, const char *name)
{
    return retry([&] { return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// The entries of one open directory, read in large batches.
struct dir_reader {
    int fd; // -1 when closed
#if READ_WITH_GETDENTS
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
    r->fd = open_dir_at(at, path);
    if (r->fd < 0)
        return false;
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

// The next entry's name and type (DT_*), valid until the next call; false
// at the end (an error reading counts as the end, as on DOS).
static bool read_entry(dir_reader *r, const char **name, unsigned char *type)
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

static void close_reader(dir_reader *r)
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

static int next_entry(search_slot *slot)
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
        slot->attrib = attrib;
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
    if (!open_from_parent(slot, dir)) {
        last_error = errno;
        entry->record[0] = NO_SLOT;
        return 1;
    }
    slot->used = true;
    return next_entry(slot);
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

long long entry_size(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (!slot)
        return LLONG_MAX;
    if (slot->attrib & FA_DIREC)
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
