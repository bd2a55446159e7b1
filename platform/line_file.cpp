// The list file in whole lines: buffered, cut back to its last whole line
// when a write fails, and mended before an append.
#include "line_file.h"

void line_file_start(line_file *f, const file_ops *ops, int handle, bool append, char *buf,
                     unsigned size)
{
    f->ops = ops;
    f->handle = handle;
    f->buf = buf;
    f->size = size;
    f->start = append ? 2 : 0;
    f->len = f->start;
    f->unended = 0;
    f->tail_pending = append;
}

// The list's end as it is now: where the first new line of an append goes
// (-1: at the end), and in *end_old_line the bytes that must come before it
// to end the old last line (0, 1 or 2).  A DOS end-of-file mark at the very
// end would hide the new lines from DOS readers, so it is written over; a
// last line without its end would be glued to the first new one, and one
// ended by a lone CR needs only the LF.  *size is the file's size, -1 when
// the end cannot be read (a list that may be written but not read): it is
// then appended to as it is, no mending rather than a guess.
static long look_at_end(line_file *f, unsigned *end_old_line, long *size)
{
    *end_old_line = 0;
    *size = f->ops->end(f->handle);
    int last = *size > 0 ? f->ops->byte_at(f->handle, *size - 1) : -1;
    if (last < 0) {
        *size = -1;
        return -1;
    }
    long at = -1;
    if (last == 0x1A) {
        at = *size - 1;
        last = at > 0 ? f->ops->byte_at(f->handle, at - 1) : '\n';
    }
    if (last != '\n')
        *end_old_line = last == '\r' ? 1 : 2;
    return at;
}

// How an append begins (see look_at_end).  Another process appending to the
// list at the same time shows its line half written for a few microseconds,
// and ending that line would leave an empty one behind it.  So an end
// without a line end counts only once it has stood still over a pause; an
// end that keeps moving is another writer's, whose lines end themselves.
static long plan_mend(line_file *f, unsigned *end_old_line)
{
    const int looks = 8;
    for (int i = 0; i < looks; i++) {
        long size;
        long at = look_at_end(f, end_old_line, &size);
        if (!*end_old_line || !f->ops->pause)
            return at;
        f->ops->pause();
        if (f->ops->end(f->handle) == size)
            return at;
    }
    *end_old_line = 0;
    return -1;
}

// The length of the whole lines among the first n bytes.
static unsigned whole_lines(const char *bytes, unsigned n)
{
    unsigned whole = 0;
    for (unsigned i = 0; i < n; i++)
        if (bytes[i] == '\n')
            whole = i + 1;
    return whole;
}

// Writes n bytes, the first write at offset at (-1: at the end).  0 when
// all went out; 1 otherwise, with the bytes that did in *sent.
static int send(line_file *f, const char *bytes, unsigned n, long at, unsigned *sent)
{
    for (*sent = 0; *sent < n;) {
        int w = f->ops->write(f->handle, bytes + *sent, n - *sent, *sent ? -1 : at);
        if (w <= 0) {
            if (w == 0)
                f->ops->disk_full();
            return 1;
        }
        *sent += (unsigned)w;
    }
    return 0;
}

// After a failed write of the bytes from `from`, sent of them out: back to
// the last whole line in the file.  When that would be the old content with
// nothing new but the end mended, the old content itself comes back, the
// mark written over included.  The error stays the write's.
static void take_back_failed(line_file *f, unsigned from, unsigned sent, bool first, long at,
                             unsigned prefix)
{
    unsigned whole = whole_lines(f->buf + from, sent);
    if (first && whole <= prefix) {
        if (at < 0 && sent > 0)
            f->ops->take_back(f->handle, sent);
        if (at >= 0 && sent > 1)
            f->ops->take_back(f->handle, sent - 1);
        if (at >= 0 && sent > 0)
            f->ops->write(f->handle, "\x1A", 1, at);
        return;
    }
    unsigned partial = whole ? sent - whole : f->unended + sent;
    if (partial)
        f->ops->take_back(f->handle, partial);
}

int line_file_flush(line_file *f)
{
    if (f->len == f->start)
        return 0;
    bool first = f->tail_pending;
    unsigned prefix = 0; // the old last line's end, before the new lines
    long at = first ? plan_mend(f, &prefix) : -1;
    unsigned from = f->start - prefix;
    if (prefix == 2)
        f->buf[from] = '\r';
    if (prefix)
        f->buf[f->start - 1] = '\n';
    f->tail_pending = false;
    f->start = 0;
    // Where the system tells how much more the file takes, only the whole
    // lines that fit go out (a line end for the old content alone is none).
    unsigned n = f->len - from, fit = n;
    long room = f->ops->room ? f->ops->room(f->handle, at) : -1;
    if (room >= 0 && (unsigned long)room < n) {
        fit = whole_lines(f->buf + from, (unsigned)room);
        if (fit <= prefix)
            fit = 0;
    }
    unsigned sent;
    bool failed = send(f, f->buf + from, fit, at, &sent) != 0;
    if (!failed && fit < n) {
        f->ops->disk_full();
        failed = true;
    }
    if (failed) {
        take_back_failed(f, from, sent, first, at, prefix);
        f->len = 0;
        return 1;
    }
    unsigned after_last_end = 0; // bytes behind the last line end written
    while (after_last_end < f->len - from && f->buf[f->len - 1 - after_last_end] != '\n')
        after_last_end++;
    f->unended = after_last_end == f->len - from ? f->unended + after_last_end : after_last_end;
    f->len = 0;
    return 0;
}

int line_file_write(line_file *f, const char *text)
{
    for (const char *p = text; *p; p++) {
        if (f->len + 2 > f->size && line_file_flush(f))
            return 1;
        if (*p == '\n')
            f->buf[f->len++] = '\r';
        f->buf[f->len++] = *p;
        // Only whole lines go out; with room for less than two more, now.
        if (*p == '\n' && f->len > f->size - 2 * 80 && line_file_flush(f))
            return 1;
    }
    return 0;
}

int line_file_flush_lines(line_file *f)
{
    while (f->len > f->start && f->buf[f->len - 1] != '\n')
        f->len--;
    if (line_file_flush(f))
        return 1;
    if (f->unended && !f->ops->take_back(f->handle, f->unended))
        return 1;
    f->unended = 0;
    return 0;
}
