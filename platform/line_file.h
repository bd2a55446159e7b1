// The list file written in whole lines only, over the platform's own calls
// on an open file.  Needs no C library, so the DOS programs carry it as it is.
#ifndef KEPLU_LINE_FILE_H
#define KEPLU_LINE_FILE_H

// The platform's calls on the open list file.  Each sets the platform's
// last error when it fails.
struct file_ops {
    // Writes bytes at the file's end (at < 0), or over what is at offset at
    // (the old end's 1Ah), after which writes go to the end again.  The
    // number written, -1 on an error.
    int (*write)(int handle, const char *bytes, unsigned n, long at);
    // Takes back the last n bytes the file's writes put at its end; false
    // when it cannot (another writer has added behind them).
    bool (*take_back)(int handle, unsigned n);
    int (*byte_at)(int handle, long offset); // the byte, -1 when it cannot be read
    long (*end)(int handle);                 // the size, -1 on an error
    void (*disk_full)(); // a write took fewer bytes than it was given, or room() was too small
    // The bytes that can still be written at offset at (-1: at the file's
    // end); -1 when the system cannot tell.  A platform without it writes
    // blindly.
    long (*room)(int handle, long at) = nullptr;
    // Waits about a millisecond, so that a write another process is making
    // at the file's end can finish; null where no other process can write
    // (DOS), and the end is then taken as it is first seen.
    void (*pause)() = nullptr;
};

struct line_file {
    const file_ops *ops;
    int handle;
    char *buf;         // lines not yet written, with CR LF ends, from buf + start
    unsigned size;     // of buf: the platform's to choose, 256 bytes at least
    unsigned start;    // appending: two bytes kept free for the old last line's end
    unsigned len;
    unsigned unended;  // bytes of a line begun in the file but not ended there
    bool tail_pending; // appending: the old end has yet to be mended
};

// Starts writing lines to handle (just opened: emptied, or to be appended
// to), buffered in buf of size bytes.
void line_file_start(line_file *f, const file_ops *ops, int handle, bool append, char *buf,
                     unsigned size);
// Adds text, each line feed as CR LF.  0 on success, nonzero on failure.
int line_file_write(line_file *f, const char *text);
// Writes what is buffered.  0 on success; on failure the file is cut back
// to its last whole line, and when no new line got into it, to the old
// content byte for byte.
int line_file_flush(line_file *f);
// Writes the whole lines buffered and drops a line not yet ended: the last
// words of a process that is being ended.
int line_file_flush_lines(line_file *f);

#endif
