// The directory search of platform.h on POSIX systems: the DOS search with
// DOS wildcards and DOS attributes, over the entries of real directories.
#include "platform.h"
#include "posix.h"
#include "posix_dir.h"
#include "posix_readahead.h"
#include "walk_rules.h"
#include "wildcard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if HAVE_OPENAT2
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

path_rules platform_paths = {'/', nullptr, true, false, true};

// Opens name (relative to the directory at, or AT_FDCWD) as a directory;
// a link is followed only where follow says so.
static int open_dir_at(int at, const char *name, bool follow)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    slow_call c;
    return retry([&] { return openat(at, name, flags); });
}

bool start_reader(dir_reader *r, int fd)
{
    r->fd = fd;
#if READ_WITH_GETDENTS
    r->pos = r->len = 0;
#else
    r->taken = 0;
    slow_call c;
    r->dir = fdopendir(fd);
    if (!r->dir) {
        int err = errno;
        close(fd);
        r->fd = -1;
        errno = err;
        return false;
    }
#endif
    return true;
}

bool read_entry(dir_reader *r, const char **name, unsigned char *type)
{
#if READ_WITH_GETDENTS
    if (r->pos >= r->len) {
        slow_call c;
        ssize_t n = retry([&] { return getdents64(r->fd, r->buf, sizeof r->buf); });
        if (n <= 0)
            return false;
        r->pos = 0;
        r->len = (int)n;
    }
    const struct dirent64 *d = (const struct dirent64 *)(r->buf + r->pos);
    r->pos += d->d_reclen;
#else
    slow_call c;
    const struct dirent *d = r->dir ? readdir(r->dir) : nullptr;
    if (!d)
        return false;
    r->taken++;
    if (r->taken < 0)
        return false; // never: more entries than a long counts
#endif
    *name = d->d_name;
    *type = d->d_type;
    return true;
}

// true while entries read already wait in the reader's own buffer.
static bool entries_buffered(const dir_reader *r)
{
#if READ_WITH_GETDENTS
    return r->pos < r->len;
#else
    (void)r;
    return false;
#endif
}

void close_reader(dir_reader *r)
{
#if READ_WITH_GETDENTS
    if (r->fd >= 0)
        close(r->fd);
#else
    if (r->dir)
        closedir(r->dir);
    r->dir = nullptr;
#endif
    r->fd = -1;
}

void give_back_reader(dir_reader *r)
{
    struct stat st;
    if (fstat(r->fd, &st) == 0)
        r->dev = st.st_dev, r->ino = st.st_ino;
#if READ_WITH_GETDENTS
    r->resume = lseek(r->fd, 0, SEEK_CUR);
#endif
    close_reader(r);
}

// Takes up a reader given back, on fd: its directory opened again.  false
// when that is another directory now (one was put in its place).
static bool resume_reader(dir_reader *r, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != r->dev || st.st_ino != r->ino) {
        close(fd);
        return false;
    }
#if READ_WITH_GETDENTS
    r->fd = fd;
    if (r->resume < 0 || lseek(fd, r->resume, SEEK_SET) != r->resume) {
        close_reader(r);
        return false;
    }
#else
    long taken = r->taken;
    if (!start_reader(r, fd))
        return false;
    while (r->taken < taken && readdir(r->dir))
        r->taken++;
#endif
    return true;
}

// A search in progress.  Its find_entry holds the slot's number; a walk's
// searches nest no deeper than the slots go (walk_rules.h).
struct search_slot {
    bool used;
    int ahead;               // read-ahead's handle while it serves the search, -1 otherwise
    bool looked_up;          // a name without wildcards, looked up itself: no directory is read
    bool follow;             // where the search starts: its directory may be a link
    bool given_back;         // dir is closed until it is needed again
    dir_reader dir;
    char path[256];          // of the directory, when it fits; "" otherwise
    char pattern[256];       // the name part of the pattern
    bool match_all;          // the pattern is "*.*": no need to match
    int mask;                // attributes asked for
    const char *name;        // of the entry last found, inside dir's buffer or kept_name
    char kept_name[256];     // that name, while dir's buffer may be gone
    int attrib;              // of that entry
    long long size;          // of that entry, once known
    bool size_known;
};
enum { NO_SLOT = 0xFF };
static search_slot slots[SEARCH_SLOTS];

// The slot of a search: the record's first byte is all the POSIX layer keeps in it.
static search_slot *slot_of(const find_entry *entry)
{
    unsigned i = entry->record[0];
    return i < SEARCH_SLOTS && slots[i].used ? &slots[i] : nullptr;
}

// ---- Descriptors ------------------------------------------------------------
//
// Each search in progress holds its directory open: one descriptor a level.
// When the system has no descriptor (or no memory) for one more, the
// outermost search that holds one gives it back and opens its directory
// again, by its path, when it needs it; so a handful of descriptors search
// any tree.  Only when no search holds one to give does the walk end, with
// the system's reason: a directory is never passed over for want of one.

[[noreturn]] static void end_walk(int err)
{
    last_error = err;
    report_error("Error");
    exit_process(1);
}

// Closes the directory of the outermost search that holds one (searches
// take the lowest free slots, so the outer ones come first); false when
// there is none.  A search that is opening its directory holds none.
static bool give_back_one()
{
    for (search_slot &s : slots)
        if (s.used && s.dir.fd >= 0 && s.path[0]) {
            if (s.name && s.name != s.kept_name && strlen(s.name) < sizeof s.kept_name)
                s.name = strcpy(s.kept_name, s.name);
            give_back_reader(&s.dir);
            s.given_back = true;
            return true;
        }
    return ahead_give_back(); // the directories read ahead
}

static void give_back_or_end(int err)
{
    if (!give_back_one())
        end_walk(err);
}

bool reopen_reader(dir_reader *r, const char *path, bool follow)
{
    int fd = open_dir_by_path(path, follow);
    return fd >= 0 && resume_reader(r, fd);
}

// The rest of dir below parent ("b/c" for "a/b/c" below "a", and for
// "a//b/c" below "a/"), or null when dir is not below it.  The rest never
// begins with "/": opened from parent's descriptor, it stays below parent.
static const char *below(const char *parent, const char *dir)
{
    if (strcmp(parent, ".") == 0)
        return dir[0] != '/' && strcmp(dir, ".") != 0 ? dir : nullptr;
    size_t len = strlen(parent);
    if (len == 0 || strncmp(parent, dir, len) != 0)
        return nullptr;
    const char *rest = dir + len;
    if (parent[len - 1] != '/' && *rest != '/')
        return nullptr; // "a/bc" is not below "a/b"
    while (*rest == '/')
        rest++;
    return *rest ? rest : nullptr;
}

// Where the walk started: its directory as the search spelled it, and the
// same directory as the system resolves it (no link in it, "" where that
// could not be told), so that a directory below the start is opened by a
// path that follows no link on the way.
static struct {
    char spelled[256];
    char real[PATH_MAX];
} walk_start;

static void note_start(const char *dir, int fd)
{
    struct stat opened, resolved;
    slow_call c;
    walk_start.real[0] = '\0';
    if (strlen(dir) >= sizeof walk_start.spelled || !realpath(dir, walk_start.real) ||
        fstat(fd, &opened) != 0 || stat(walk_start.real, &resolved) != 0 ||
        opened.st_dev != resolved.st_dev || opened.st_ino != resolved.st_ino) {
        walk_start.spelled[0] = walk_start.real[0] = '\0';
        return;
    }
    strcpy(walk_start.spelled, dir);
}

// Opens path (relative to at) as a directory, following no link on any
// component: openat2 where the kernel has it, else a component at a time.
static int open_no_links(int at, const char *path)
{
    int fd;
#if HAVE_OPENAT2
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    {
        slow_call c;
        fd = (int)retry([&] { return syscall(SYS_openat2, at, path, &how, sizeof how); });
    }
    if (fd >= 0 || errno != ENOSYS)
        return fd;
#endif
    char name[NAME_MAX + 1];
    fd = open_dir_at(at, path[0] == '/' ? "/" : ".", false);
    for (const char *p = path; fd >= 0 && *p;) {
        while (*p == '/')
            p++;
        size_t n = strcspn(p, "/");
        if (n == 0)
            break;
        if (n > NAME_MAX) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, p, n);
        name[n] = '\0';
        p += n;
        int next = open_dir_at(fd, name, false);
        int err = errno;
        close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

// Opens a directory below the walk's start by its path: the start as the
// system resolved it, and nothing followed below.  A directory that is not
// below it (a search begun elsewhere) follows no link at all.
static int open_below_start(const char *path)
{
    const char *rest = walk_start.real[0] ? below(walk_start.spelled, path) : nullptr;
    if (!rest)
        return open_no_links(AT_FDCWD, path);
    char whole[PATH_MAX];
    size_t n = strlen(walk_start.real), m = strlen(rest);
    if (n + 1 + m >= sizeof whole) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(whole, walk_start.real, n);
    whole[n] = '/';
    memcpy(whole + n + 1, rest, m + 1);
    return open_no_links(AT_FDCWD, whole);
}

int open_dir_by_path(const char *path, bool follow)
{
    int fd;
    while ((fd = follow ? open_dir_at(AT_FDCWD, path, true) : open_below_start(path)) < 0 &&
           short_of_descriptors(errno))
        give_back_or_end(errno);
    return fd;
}

// Opens dir for slot.  A search descends into the directories of the
// searches still open, so dir is most often inside one of them: opening it
// from there spares the kernel the walk down from the root.  A link put in
// place of a directory since it was read is never followed, on any
// component: only the directory a search starts at may be a link.  The descriptor, or -1 with
// errno set.
static int open_search_dir(search_slot *slot, const char *dir)
{
    for (;;) {
        bool nested = false;
        int at = AT_FDCWD;
        const char *rest = dir;
        size_t nearest = 0;
        for (const search_slot &s : slots) {
            const char *r = &s != slot && s.used && s.path[0] ? below(s.path, dir) : nullptr;
            if (!r)
                continue;
            nested = true;
            if (s.dir.fd >= 0 && strlen(s.path) > nearest) {
                nearest = strlen(s.path);
                at = s.dir.fd;
                rest = r;
            }
        }
        slot->follow = !nested;
        int fd = !nested                ? open_dir_at(AT_FDCWD, dir, true)
                 : at == AT_FDCWD ? open_below_start(dir)
                                  : open_no_links(at, rest);
        if (fd >= 0 && !nested)
            note_start(dir, fd);
        if (fd >= 0 || !short_of_descriptors(errno))
            return fd;
        give_back_or_end(errno); // then the nearest open directory may be another
    }
}

// The descriptor of slot's directory, opened again if it was given back;
// -1 when the directory is gone or another one stands in its place: its
// search has no more entries.
static int dir_fd(search_slot *slot)
{
    if (slot->given_back) {
        slot->given_back = false;
        reopen_reader(&slot->dir, slot->path, slot->follow);
    }
    return slot->dir.fd;
}

// ---- Entries ------------------------------------------------------------------

// The entry's type where the file system does not give it (DT_UNKNOWN).
static unsigned char type_of(int dir_fd, const char *name)
{
    struct stat st;
    slow_call c;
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
        slow_call c;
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
    // Only a stat needs the directory: one given back is opened again for it alone.
    int fd = type == DT_UNKNOWN || type == DT_LNK ? dir_fd(slot) : -1;
    int attrib = attributes_at(fd, name, type, &slot->size);
    slot->size_known = slot->size >= 0;
    return attrib;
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
    const char *name;
    unsigned char type;
    if (slot->ahead >= 0)
        return served_entry(slot);
    if (slot->looked_up)
        return 1; // its one entry came first
    while ((entries_buffered(&slot->dir) || dir_fd(slot) >= 0) &&
           read_entry(&slot->dir, &name, &type)) {
        if (!slot->match_all && !match_wildcard(slot->pattern, name))
            continue;
        int attrib = attributes_of(slot, name, type);
        if (attrib < 0 || !mask_admits(slot->mask, attrib))
            continue;
        slot->name = name;
        slot->attrib = attrib;
        return 0;
    }
    return 1;
}

// A name without wildcards is looked up itself, not sought among its
// directory's entries: a directory that may be searched but not read still
// tells whether the name is there.  Every kind of entry counts, a dangling
// link too.  0 when it is there.
static int look_up(search_slot *slot, const char *path, const char *name)
{
    struct stat st;
    if (!name[0] || lstat(path, &st) != 0)
        return 1;
    slot->used = slot->looked_up = true;
    slot->name = slot->pattern;
    slot->attrib = S_ISDIR(st.st_mode) ? FA_DIREC : 0;
    if (name[0] == '.' && !is_dot_name(name))
        slot->attrib |= FA_HIDDEN;
    slot->size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    slot->size_known = true;
    return mask_admits(slot->mask, slot->attrib) ? 0 : 1;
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
    slot->looked_up = slot->given_back = false;
    slot->name = nullptr;
    slot->path[0] = '\0';
    slot->dir.fd = -1;
    slot->ahead = -1;
    if (!strpbrk(name_part, "*?"))
        return look_up(slot, pattern, name_part);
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
            if (strlen(dir) < sizeof slot->path)
                strcpy(slot->path, dir);
            slot->used = true;
            return next_entry(slot);
        }
    }
    int fd = open_search_dir(slot, dir);
    if (fd < 0 || !start_reader(&slot->dir, fd)) {
        last_error = errno;
        entry->record[0] = NO_SLOT;
        return 1;
    }
    if (strlen(dir) < sizeof slot->path)
        strcpy(slot->path, dir);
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
        close_reader(&slot->dir);
        slot->used = slot->given_back = false;
    }
    entry->record[0] = NO_SLOT;
}

const char *entry_name(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot && slot->name ? slot->name : "";
}

int entry_attrib(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->attrib : 0;
}

long long size_at(int dir_fd, const char *name)
{
    struct stat st;
    slow_call c;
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
        slot->size = slot->ahead >= 0 ? size_by_path(slot) : size_at(dir_fd(slot), slot->name);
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

int check_dir(const char *pattern)
{
    // The directory is what stands before the pattern's last "/", as
    // find_first takes it: "/" itself at the root, "." where there is none.
    char dir[PATH_MAX] = ".";
    if (const char *slash = strrchr(pattern, '/')) {
        size_t n = slash == pattern ? 1 : (size_t)(slash - pattern);
        memcpy(dir, pattern, n);
        dir[n] = '\0';
    }
    int fd = open_dir_at(AT_FDCWD, dir, true);
    if (fd < 0) {
        last_error = errno;
        return 1;
    }
    close(fd);
    return 0;
}
