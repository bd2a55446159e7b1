// Buffered standard input and the buffered list file, shared by the
// platform layers.
#include "buffers.h"
#include "platform.h"

// ---- Standard input as keys and lines -----------------------------------

bool input_ready(input_source *in, bool wait)
{
    if (in->pos < in->len)
        return true;
    if (in->ended)
        return false;
    int n = in->fill(in->buf, (int)sizeof in->buf, wait);
    if (n < 0)
        return false;
    if (n == 0) {
        in->ended = true;
        return false;
    }
    in->pos = 0;
    in->len = n;
    return true;
}

int input_byte(input_source *in)
{
    return input_ready(in, true) ? (int)in->buf[in->pos++] : (int)KEY_END;
}

// Takes c if it is the next byte and already there.
static bool take_if(input_source *in, unsigned char c)
{
    if (!input_ready(in, false) || in->buf[in->pos] != c)
        return false;
    in->pos++;
    return true;
}

void input_skip_line_end(input_source *in)
{
    if (!take_if(in, '\n') && take_if(in, '\r'))
        take_if(in, '\n');
}

int input_line(input_source *in, char *buf, int size)
{
    int n = 0;
    bool too_long = false;
    for (;;) {
        int c = input_byte(in);
        // Input that ends before the line does is no answer: a name cut
        // short must not become a file.
        if (c == KEY_END) {
            buf[n] = '\0';
            return LINE_END;
        }
        if (c == '\n')
            break;
        if (c == '\r') {
            take_if(in, '\n');
            break;
        }
        if (n < size - 1)
            buf[n++] = (char)c;
        else
            too_long = true;
    }
    buf[n] = '\0';
    return too_long ? LINE_TOO_LONG : n;
}

// ---- The list file, in whole lines ----------------------------------------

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

// Writes n bytes at the committed end.  On a failure the file is cut back
// to the last whole line that went out.
static int write_lines(line_file *f, const char *bytes, unsigned n)
{
    unsigned sent = 0;
    while (sent < n) {
        int w = f->ops->write(f->handle, bytes + sent, n - sent);
        if (w <= 0) {
            if (w == 0)
                f->ops->disk_full();
            unsigned whole = 0;
            for (unsigned i = 0; i < sent; i++)
                if (bytes[i] == '\n')
                    whole = i + 1;
            f->committed += whole;
            f->ops->cut(f->handle, f->committed); // the error stays the write's
            return 1;
        }
        sent += (unsigned)w;
    }
    f->committed += n;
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
