// The cut of a long status path from the left, written once for the
// platforms whose consoles measure characters in columns (POSIX, Windows):
// each gives the columns of the next character as its console shows it.
// Freestanding, like the core.
#ifndef KEPLU_STATUS_CUT_H
#define KEPLU_STATUS_CUT_H

// One character of a text as the console shows it.
struct shown_extent {
    int bytes;   // of the text
    int columns; // on the screen
};
// The character that text (n > 0 bytes, NUL behind them) begins with.
typedef shown_extent (*next_char_fn)(const char *text, int n);

// Columns that n bytes of text take, a character at a time.
int text_columns(const char *text, int n, next_char_fn next);

// path as room columns show it (what the row leaves behind the lead): path
// itself where it fits; else its end, whole characters of it, behind mark
// (mark_len bytes, mark_columns columns), in buf of size bytes, or "" where
// not even the mark fits or buf cannot hold it.  Null where room < 0.
const char *cut_from_left(int room, const char *path, const char *mark, int mark_len,
                          int mark_columns, next_char_fn next, char *buf, int size);

#endif
