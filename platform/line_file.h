// The list file written in whole lines only, over the platform's own calls
// on an open file.  Needs no C library, so the DOS programs carry it as it is.
#ifndef KEPLU_LINE_FILE_H
#define KEPLU_LINE_FILE_H

// The platform's calls on the open list file.  Each sets the platform's
// last error when it fails.
struct file_ops {
    int (*write)(int handle, const char *bytes, unsigned n); // written, -1 on an error
    bool (*cut)(int handle, long offset);   // truncate there and write on from there
    int (*byte_at)(int handle, long offset); // the byte, -1 when it cannot be read
    long (*end)(int handle);                 // the size, -1 on an error
    void (*disk_full)(); // a write took fewer bytes than it was given, or room() was too small
    // The bytes that can still be written at offset, the file's end; -1
    // when the system cannot tell.  A platform without it writes blindly.
    long (*room)(int handle, long offset) = nullptr;
};

struct line_file {
    const file_ops *ops;
    int handle;
    char *buf;             // whole lines not yet written, with CR LF ends
    unsigned size;         // of buf: the platform's to choose, 256 bytes at least
    unsigned len;
    long committed;   // the file ends here in a whole line
    bool tail_pending;     // appending: the old end has yet to be mended
    bool end_old_line;     // the old content ends without a line end
    long old_end;     // where the old content ends, a final 1Ah dropped
};

// Starts writing lines to handle (just opened: truncated, or to be appended
// to), buffered in buf of size bytes.
void line_file_start(line_file *f, const file_ops *ops, int handle, bool append, char *buf,
                     unsigned size);
// Adds text, each line feed as CR LF.  0 on success, nonzero on failure.
int line_file_write(line_file *f, const char *text);
// Writes what is buffered.  0 on success; on failure the file is cut back
// to its last whole line.
int line_file_flush(line_file *f);

#endif
