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
    f->len = 0;
    f->committed = 0;
    f->tail_pending = false;
    if (!append)
        return;
    // A DOS end-of-file mark at the very end would hide the new lines from
    // DOS readers, and a last line without its line end would be glued to
    // the first new one.  Nothing changes until a line is written.
    long end = ops->end(handle);
    f->committed = f->old_end = end > 0 ? end : 0;
    if (f->old_end > 0 && ops->byte_at(handle, f->old_end - 1) == 0x1A)
        f->old_end--;
    f->end_old_line = f->old_end > 0 && ops->byte_at(handle, f->old_end - 1) != '\n';
    f->tail_pending = true;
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

// Writes n bytes of whole lines at the committed end: where the system
// tells how much more the file takes, only the whole lines that fit.  On
// a failure the file is cut back to the last whole line that went out.
static int write_lines(line_file *f, const char *bytes, unsigned n)
{
    unsigned fit = n;
    long room = f->ops->room ? f->ops->room(f->handle, f->committed) : -1;
    if (room >= 0 && (unsigned long)room < n)
        fit = whole_lines(bytes, (unsigned)room);
    unsigned sent = 0;
    while (sent < fit) {
        int w = f->ops->write(f->handle, bytes + sent, fit - sent);
        if (w <= 0) {
            if (w == 0)
                f->ops->disk_full();
            f->committed += whole_lines(bytes, sent);
            f->ops->cut(f->handle, f->committed); // the error stays the write's
            return 1;
        }
        sent += (unsigned)w;
    }
    f->committed += fit;
    if (fit < n) {
        f->ops->disk_full();
        return 1;
    }
    return 0;
}

// Before the first new line of an append: drop the old end-of-file mark
// and end the old last line.  Cutting also sets where the new lines go.
static int mend_old_end(line_file *f)
{
    f->tail_pending = false;
    if (!f->ops->cut(f->handle, f->old_end))
        return 1;
    f->committed = f->old_end;
    return f->end_old_line ? write_lines(f, "\r\n", 2) : 0;
}

int line_file_flush(line_file *f)
{
    if (f->len == 0)
        return 0;
    if (f->tail_pending && mend_old_end(f))
        return 1;
    if (write_lines(f, f->buf, f->len))
        return 1;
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
