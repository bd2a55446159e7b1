// The cut of a long status path from the left: see status_cut.h.
#include "status_cut.h"
#include "text.h"

int text_columns(const char *text, int n, next_char_fn next)
{
    int columns = 0;
    for (int i = 0; i < n;) {
        // next must report at least one byte, or the loop never ends.
        shown_extent ch = next(text + i, n - i);
        columns += ch.columns;
        i += ch.bytes;
    }
    return columns;
}

const char *cut_from_left(int room, const char *path, const char *mark, int mark_len,
                          int mark_columns, next_char_fn next, char *buf, int size)
{
    if (room < 0)
        return nullptr;
    int n = text_length(path);
    int columns = text_columns(path, n, next);
    if (columns <= room)
        return path;
    // Only a path that must be cut pays for the mark: of room 10, a 3-column mark leaves 7, so 14
    // single-column characters lose their first 7.
    room -= mark_columns;
    int start = 0;
    while (start < n && columns > room) {
        shown_extent ch = next(path + start, n - start);
        columns -= ch.columns;
        start += ch.bytes;
    }
    // At room 0 the mark still stands alone; the 1 counts the terminator, copied last.
    if (room < 0 || mark_len + (n - start) + 1 > size)
        return "";
    for (int i = 0; i < mark_len; i++)
        buf[i] = mark[i];
    for (int i = start; i <= n; i++)
        buf[mark_len + i - start] = path[i];
    return buf;
}
