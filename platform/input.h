// Standard input as one-key answers and bounded lines, read through a
// buffer over the platform's own read.  Needs no C library, so the DOS
// programs carry it as it is.
#ifndef KEPLU_INPUT_H
#define KEPLU_INPUT_H

struct input_source {
    // Reads up to size bytes into buf: their number, 0 at the end of input,
    // -1 when nothing is there yet (asked only with wait false).
    int (*fill)(unsigned char *buf, int size, bool wait);
    unsigned char buf[128];
    int pos, len;
    bool ended;
};

// true when a byte is there to take; wait: block until one is (or the end).
bool input_ready(input_source *in, bool wait);
// The next byte, waiting for it; KEY_END at the end of input.
int input_byte(input_source *in);
// Takes a line end (LF, CR LF or CR) if one is there already, and the
// blanks (spaces, tabs) before it, as the end of a one-key answer typed on
// a line of its own.  Blanks before anything else stay keys, and so do
// more of them than the buffer holds.
void input_skip_line_end(input_source *in);
// A key read while a one-key answer is still recent: true when it is that
// answer's line end (CR, LF or CR LF), to be dropped.  *cr says its CR has
// been taken; the LF, or any other key, ends the answer (*open false).
bool input_answer_line_end(int c, bool *open, bool *cr);
// Whether a key waits in `in` now (1 or 0), looked for without waiting; a
// byte that ends_answer says is the recent answer's line end is taken and
// not counted.
int input_key_after_answer(input_source *in, bool (*ends_answer)(int c));
// Reads a line as read_line() does (platform.h): its length, LINE_TOO_LONG
// (the rest of the line read and dropped) or LINE_END, also when the input
// ends before the line does.
int input_line(input_source *in, char *buf, int size);

#endif
