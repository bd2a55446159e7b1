// The POSIX directory reader and the descriptor budget: see posix_reader.h.
#include "posix_reader.h"
#include "platform.h"
#include "posix.h"
#include "walk_rules.h"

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

// ---- Reading a directory -------------------------------------------------------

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

#if READ_WITH_GETDENTS
bool read_batch(dir_reader *r)
{
    slow_call c;
    ssize_t n = retry([&] { return getdents64(r->fd, r->buf, sizeof r->buf); });
    if (n <= 0)
        return false;
    r->pos = 0;
    r->len = (int)n;
    return true;
}
#else
bool read_entry(dir_reader *r, const char **name, unsigned char *type)
{
    slow_call c;
    const struct dirent *d = r->dir ? readdir(r->dir) : nullptr;
    if (!d)
        return false;
    r->taken++;
    if (r->taken < 0)
        return false; // never: more entries than a long counts
    *name = d->d_name;
    *type = d->d_type;
    return true;
}
#endif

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

void forget_reader(dir_reader *r)
{
#if !READ_WITH_GETDENTS
    r->dir = nullptr;
#endif
    r->fd = -1;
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

// ---- Opening directories ------------------------------------------------------

int open_dir_at(int at, const char *name, bool follow)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    slow_call c;
    return retry([&] { return openat(at, name, flags); });
}

const char *below(const char *parent, const char *dir)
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

void note_start(const char *dir, int fd)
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

int open_no_links(int at, const char *path)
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

int open_below_start(const char *path)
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

bool reopen_reader(dir_reader *r, const char *path, bool follow)
{
    int fd = open_dir_by_path(path, follow);
    return fd >= 0 && resume_reader(r, fd);
}

// ---- The descriptor budget -----------------------------------------------------

static bool (*holders[HOLDERS])(); // each holder's give-back, in the order asked

void hold_descriptors(descriptor_holder holder, bool (*give_back)())
{
    holders[holder] = give_back;
}

[[noreturn]] static void end_walk(int err)
{
    last_error = err;
    report_error("Error");
    exit_process(1);
}

void give_back_or_end(int err)
{
    for (bool (*give_back)() : holders)
        if (give_back && give_back())
            return;
    end_walk(err);
}

// ---- Judging entries -------------------------------------------------------------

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
int attributes_by_stat(int dir_fd, const char *name, unsigned char type, long long *size)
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

long long size_at(int dir_fd, const char *name)
{
    struct stat st;
    slow_call c;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0
               ? st.st_size
               : LLONG_MAX; // gone since it was read: never list it
}
