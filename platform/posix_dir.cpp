// The directory search of platform.h on POSIX systems: the DOS search with
// DOS wildcards and DOS attributes, over the entries of real directories.
#include "platform.h"
#include "posix.h"
#include "posix_reader.h"
#include "posix_readahead.h"
#include "walk_rules.h"
#include "wildcard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

path_rules platform_paths = {'/', nullptr, true, false, true};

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
    bool whole;              // a walk's search: every entry, read-ahead may serve it
    int mask;                // attributes asked for
    const char *name;        // of the entry last found, inside dir's buffer or kept_name
    char kept_name[256];     // that name, while dir's buffer may be gone
    int attrib;              // of that entry
    long long size;          // of that entry, once known
    bool size_known;
};
enum { NO_SLOT = 0xFF };
static search_slot slots[SEARCH_SLOTS];
static int slots_in_use; // the slots from here up are free: searches take the lowest

// The slot of a search: the record's first byte is all the POSIX layer keeps in it.
static search_slot *slot_of(const find_entry *entry)
{
    unsigned i = entry->record[0];
    return i < SEARCH_SLOTS && slots[i].used ? &slots[i] : nullptr;
}

// ---- Descriptors ------------------------------------------------------------

// The walk's searches as holders of descriptors (posix_reader.h): closes
// the directory of the outermost search that holds one (searches take the
// lowest free slots, so the outer ones come first); false when there is
// none.  A search that is opening its directory holds none.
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
    return false;
}

// The walk's searches that read their directories themselves, outermost
// first, for read-ahead to take over; slot_at[i] is the slot of open[i].
static int searches_reading(open_search *open, search_slot **slot_at)
{
    int n = 0;
    for (int i = 0; i < slots_in_use; i++) {
        search_slot &s = slots[i];
        if (s.used && s.whole && s.ahead < 0) {
            open[n] = {s.path, &s.dir, -1};
            slot_at[n++] = &s;
        }
    }
    return n;
}

// Serves the searches read-ahead took over from it: their readers went with them.
static void hand_over(const open_search *open, search_slot *const *slot_at, int n)
{
    for (int i = 0; i < n; i++)
        if (open[i].handle >= 0) {
            slot_at[i]->ahead = open[i].handle;
            forget_reader(&slot_at[i]->dir);
        }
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

// The walk's searches hold descriptors from the start, first in the budget's order.
static const bool searches_hold = (hold_descriptors(HOLDER_SEARCHES, give_back_one), true);

int find_first(const char *pattern, int mask, find_entry *entry)
{
    entry->record[0] = NO_SLOT;
    search_slot *slot = nullptr;
    for (int i = 0; i < SEARCH_SLOTS && !slot; i++)
        if (!slots[i].used) {
            slot = &slots[i];
            entry->record[0] = (unsigned char)i;
            if (slots_in_use <= i)
                slots_in_use = i + 1;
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
    slot->whole = slot->match_all && mask == ATTR_ALL;
    if (!strpbrk(name_part, "*?"))
        return look_up(slot, pattern, name_part);
    if (slot->whole) {
        open_search open[SEARCH_SLOTS];
        search_slot *slot_at[SEARCH_SLOTS];
        int n = ahead_may_start() ? searches_reading(open, slot_at) : 0;
        int error;
        int h = ahead_first(dir, open, n, &error);
        hand_over(open, slot_at, n);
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
    if (slot->whole)
        ahead_opened();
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
        while (slots_in_use > 0 && !slots[slots_in_use - 1].used)
            slots_in_use--;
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

