// The services of platform.h on MS-DOS, through INT 21h, in a flat .COM
// program built with g++ -m16: CS, DS and SS are one segment, so a pointer
// is an offset the system can take as it is.  The two programs differ only
// in bios_take_key (dos_pc98.cpp, dos_at.cpp).
#include "console.h"
#include "dos.h"
#include "input.h"
#include "line_file.h"
#include "platform.h"

static unsigned last_error; // DOS error code of the last failed service

// For the services the search calls at each level of its recursion: the
// link inlines across files, and inlined, their locals would lie in every
// level's frame (some 1.8 KB more stack at the deepest search).
#define OUT_OF_LINE __attribute__((noinline))

// ---- System call helpers ----------------------------------------------

struct dos_regs {
    unsigned ax, bx, cx, dx, si, di;
};

// Calls INT 21h.  true when the system failed (carry set): its error code
// is in ax and becomes last_error.
static bool int21(dos_regs &r)
{
    bool carry;
    asm volatile("int $0x21"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di),
                   "=@ccc"(carry)
                 :
                 : "memory");
    r.ax &= 0xFFFF, r.bx &= 0xFFFF, r.cx &= 0xFFFF, r.dx &= 0xFFFF;
    if (carry)
        last_error = r.ax;
    return carry;
}

static unsigned offset_of(const void *p)
{
    return (unsigned)(unsigned long)p;
}

// Writes n bytes to handle.  The count written, or -1 on an error.
static int write_handle(unsigned handle, const char *bytes, unsigned n)
{
    dos_regs r = {0x4000, handle, n, offset_of(bytes), 0, 0};
    return int21(r) ? -1 : (int)r.ax;
}

static int read_handle(unsigned handle, void *buf, unsigned n)
{
    dos_regs r = {0x3F00, handle, n, offset_of(buf), 0, 0};
    return int21(r) ? -1 : (int)r.ax;
}

// Moves the file pointer of handle; how (0 from the start, 2 from the end).
// The new position, or -1 on an error.
static long seek_handle(unsigned handle, long offset, unsigned how)
{
    dos_regs r = {0x4200 | how, handle, (unsigned)offset >> 16, (unsigned)offset & 0xFFFF, 0, 0};
    if (int21(r))
        return -1;
    return (long)((r.dx << 16) | r.ax);
}

// The compiler may call these for copies of records and buffers.
extern "C" void *memcpy(void *dst, const void *src, unsigned long n)
{
    char *d = (char *)dst;
    const char *s = (const char *)src;
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memset(void *dst, int c, unsigned long n)
{
    char *d = (char *)dst;
    while (n--)
        *d++ = (char)c;
    return dst;
}

// ---- Directory search ---------------------------------------------------

path_rules platform_paths = {'\\', true, false, true};

// The DOS search record, as functions 4Eh and 4Fh fill the DTA.
struct __attribute__((packed)) dos_record {
    unsigned char state[21]; // the system's own search state
    unsigned char attrib;    // FA_* bits
    unsigned short time;
    unsigned short date;
    unsigned size; // a double word
    char name[13]; // an 8.3 name, or "." and ".."
};
static_assert(sizeof(dos_record) == sizeof(find_entry), "a find_entry holds the DOS record");

static const dos_record *record_of(const find_entry *entry)
{
    return (const dos_record *)entry->record;
}

// The record is the DTA itself; searches nest, so each call names its own.
static void set_dta(find_entry *entry)
{
    dos_regs r = {0x1A00, 0, 0, offset_of(entry), 0, 0};
    int21(r);
}

OUT_OF_LINE int find_first(const char *pattern, int mask, find_entry *entry)
{
    set_dta(entry);
    dos_regs r = {0x4E00, 0, (unsigned)mask, offset_of(pattern), 0, 0};
    return int21(r);
}

OUT_OF_LINE int find_next(find_entry *entry)
{
    set_dta(entry);
    dos_regs r = {0x4F00, 0, 0, 0, 0, 0};
    return int21(r);
}

void find_close(find_entry *)
{
    // DOS keeps nothing open for a search.
}

const char *entry_name(const find_entry *entry)
{
    return record_of(entry)->name;
}

int entry_attrib(const find_entry *entry)
{
    return record_of(entry)->attrib;
}

long long entry_size(find_entry *entry)
{
    // The size is a double word: past 2 GiB (FAT32) it must not read as negative.
    const dos_record *r = record_of(entry);
    return r->attrib & FA_DIREC ? 0 : (long long)r->size;
}

int current_dir(char *buf, int size)
{
    dos_regs r = {0x1900, 0, 0, 0, 0, 0};
    int21(r);
    char dir[68] = {(char)('A' + (r.ax & 0xFF)), ':', '\\'};
    r = {0x4700, 0, 0, 0, offset_of(dir + 3), 0}; // DL 0: the current drive
    if (int21(r))
        return 1;
    return copy_text(buf, size, dir);
}

int run_search(int (*search)(const char *path), const char *path)
{
    return search(path);
}

// ---- Console output -----------------------------------------------------

// Texts are compiled in Shift-JIS already; a line feed goes out as CR LF,
// as the DOS console needs to return to the start of the line.
void console_text(text_sink *sink, const char *text, int n)
{
    for (int i = 0; i < n; i++) {
        if (text[i] == '\n')
            sink_put(sink, "\r", 1);
        sink_put(sink, &text[i], 1);
    }
}

void console_name(text_sink *sink, const char *bytes, int n)
{
    sink_put(sink, bytes, n);
}

void console_write(const char *bytes, int n)
{
    write_handle(1, bytes, (unsigned)n);
}

// The DOS programs show the status line as they always have: the text
// screen has 80 columns, and a path is shown whole.
int status_width()
{
    return STATUS_WIDTH;
}

const char *status_path(int, const char *, const char *path)
{
    return path;
}

// ---- Keyboard -----------------------------------------------------------

// Standard input redirected from a file or a pipe: its bytes are the keys,
// read through the handle, so its end is seen (functions 0Bh and 07h would
// report a key waiting for ever).
static int fill_from_stdin(unsigned char *buf, int size, bool)
{
    int n = read_handle(0, buf, (unsigned)size);
    return n > 0 ? n : 0; // an error reading counts as the end
}

static input_source keys = {fill_from_stdin, {}, 0, 0, false};
static signed char input_is_console = -1; // not yet asked

static bool console_input()
{
    if (input_is_console < 0) {
        dos_regs r = {0x4400, 0, 0, 0, 0, 0};
        // A device (bit 7) that is the console input (bit 0).
        input_is_console = !int21(r) && (r.dx & 0x81) == 0x81;
    }
    return input_is_console;
}

// An answer is echoed on the screen, wherever standard output goes
// ("KEPLU >OUT.TXT" must still show it): through the console device,
// opened on the first echo.
static void echo_key(char c)
{
    static int console = -2; // not opened yet; -1: it cannot be
    if (console == -2) {
        unsigned error = last_error; // the reason of an earlier failure stays
        dos_regs r = {0x3D01, 0, 0, offset_of("CON"), 0, 0}; // for writing
        console = int21(r) ? -1 : (int)r.ax;
        last_error = error;
    }
    if (console >= 0)
        write_handle((unsigned)console, &c, 1);
}

int read_key_echo()
{
    int c;
    if (console_input()) {
        dos_regs r = {0x0700, 0, 0, 0, 0, 0};
        int21(r);
        c = (int)(r.ax & 0xFF);
    } else {
        c = input_byte(&keys);
        if (c == KEY_END)
            return c;
        // The line end behind an answer belongs to it: "ECHO Y| KEPLU"
        // answers Y and must not stop the search on the CR LF.
        input_skip_line_end(&keys);
    }
    if (is_echoed(c))
        echo_key((char)c);
    return c;
}

OUT_OF_LINE int key_waiting()
{
    if (!console_input())
        return input_ready(&keys, false);
    dos_regs r = {0x0B00, 0, 0, 0, 0, 0};
    int21(r);
    return (r.ax & 0xFF) != 0;
}

void read_key_nowait()
{
    if (!console_input() && input_ready(&keys, false))
        keys.pos++;
    bios_take_key();
}

int read_line(char *buf, int size)
{
    // From the console, DOS hands over an edited line ending in CR LF.
    return input_line(&keys, buf, size);
}

// ---- The list file ------------------------------------------------------

enum { ERROR_DISK_FULL = 0x27 }; // a write that took fewer bytes than it was given

// At the end, or over the old end's 1Ah: a DOS handle writes where it
// stands, so it is put there first.
static int write_list(int handle, const char *bytes, unsigned n, long at)
{
    if (seek_handle((unsigned)handle, at >= 0 ? at : 0, at >= 0 ? 0 : 2) < 0)
        return -1;
    return write_handle((unsigned)handle, bytes, n);
}

// DOS truncates a file on a write of no bytes.  One program at a time
// writes the file, so its end is all its own.
static bool take_back_list(int handle, unsigned n)
{
    long end = seek_handle((unsigned)handle, 0, 2);
    return end >= (long)n && seek_handle((unsigned)handle, end - (long)n, 0) == end - (long)n &&
           write_handle((unsigned)handle, "", 0) == 0;
}

static int list_byte_at(int handle, long offset)
{
    unsigned char c;
    if (seek_handle((unsigned)handle, offset, 0) != offset ||
        read_handle((unsigned)handle, &c, 1) != 1)
        return -1;
    return c;
}

static long list_end(int handle)
{
    return seek_handle((unsigned)handle, 0, 2);
}

static void list_disk_full()
{
    last_error = ERROR_DISK_FULL;
}

// The bytes the list can still take at offset (-1: its end): what is left
// of its last cluster and the free clusters of its drive.  Asked before
// each write, since a full disk is not always told (DOSBox takes every
// write on a full FAT image, and ignores the zero-byte write that would cut
// the file back).  -1 where the system cannot tell: a device, an unknown
// drive.
static long list_room(int handle, long offset)
{
    dos_regs r = {0x4400, (unsigned)handle, 0, 0, 0, 0};
    if (int21(r) || (r.dx & 0x80)) // a device has no free space to ask for
        return -1;
    if (offset < 0)
        offset = list_end(handle);
    // The file's drive: from 0 for A: in the device word, from 1 for 36h.
    r = {0x3600, 0, 0, (r.dx & 0x3F) + 1, 0, 0};
    int21(r);
    if (r.ax == 0xFFFF || offset < 0)
        return -1;
    unsigned long cluster = (unsigned long)r.ax * r.cx; // sectors of bytes
    if (cluster == 0)
        return -1;
    unsigned long slack = (cluster - (unsigned long)offset % cluster) % cluster;
    if (r.bx > (0x7FFFFFFFUL - slack) / cluster)
        return 0x7FFFFFFF; // more than any list needs
    return (long)(slack + r.bx * cluster);
}

static const file_ops list_ops = {write_list, take_back_list, list_byte_at,
                                  list_end,   list_disk_full, list_room};

// As DOS searches for it: wildcards in the name match.
int list_look_up(const char *name)
{
    find_entry entry;
    int found = find_first(name, ATTR_ALL, &entry) == 0;
    find_close(&entry);
    return found;
}

struct list_stream {
    line_file lines;
    char buf[512]; // small: the whole program lives in 64 KB
};
static list_stream the_list;

list_stream *list_open(const char *name, const char *mode)
{
    dos_regs r = {0x3D02, 0, 0, offset_of(name), 0, 0}; // read and write: the end is read
    bool append = mode[0] == 'a';
    if (!append || int21(r)) {
        if (append && last_error != 2) // anything but "file not found"
            return nullptr;
        r = {0x3C00, 0, 0, offset_of(name), 0, 0}; // create, or truncate
        if (int21(r))
            return nullptr;
    }
    line_file_start(&the_list.lines, &list_ops, (int)r.ax, append, the_list.buf,
                    sizeof the_list.buf);
    return &the_list;
}

OUT_OF_LINE int list_write(list_stream *s, const char *text)
{
    return line_file_write(&s->lines, text);
}

int list_close(list_stream *s)
{
    int failed = line_file_flush(&s->lines);
    dos_regs r = {0x3E00, (unsigned)s->lines.handle, 0, 0, 0, 0};
    if (int21(r))
        failed = 1;
    return failed;
}

int list_deletable(list_stream *, const char *)
{
    return 1; // DOS itself refuses to delete a device
}

int list_delete(list_stream *, const char *name)
{
    dos_regs r = {0x4100, 0, 0, offset_of(name), 0, 0};
    return int21(r) ? DELETE_FAILED : 0;
}

// ---- Files and the process ----------------------------------------------

// The words a DOS C runtime has for the errors these services meet.
static const char *error_text(unsigned code)
{
    switch (code) {
    case 2:
        return "No such file or directory";
    case 3:
        return "Path not found";
    case 4:
        return "Too many open files";
    case 5:
        return "Permission denied";
    case 6:
        return "Bad file number";
    case 15:
        return "Invalid drive specified";
    case 19:
        return "Write protected";
    case ERROR_DISK_FULL:
        return "No space left on device";
    default:
        return nullptr;
    }
}

void report_error(const char *prefix)
{
    char buf[96];
    text_sink sink = {buf, sizeof buf, 0};
    sink_put(&sink, prefix, text_length(prefix));
    sink_put(&sink, ": ", 2);
    const char *text = error_text(last_error);
    if (text) {
        sink_put(&sink, text, text_length(text));
    } else {
        // A code without words of its own is shown by its number.
        sink_put(&sink, "DOS error ", 10);
        char digits[5];
        int n = 0;
        unsigned code = last_error;
        do
            digits[n++] = (char)('0' + code % 10);
        while ((code /= 10) != 0);
        while (n > 0)
            sink_put(&sink, &digits[--n], 1);
    }
    sink_put(&sink, "\r\n", 2);
    write_handle(2, buf, (unsigned)sink.len);
}

void exit_process(int status)
{
    unsigned ax = 0x4C00 | (status & 0xFF);
    asm volatile("int $0x21" : : "a"(ax));
    __builtin_unreachable();
}

// ---- Start-up -----------------------------------------------------------

// Called by the start-up code with a stack and zeroed memory: splits the
// command tail of the PSP into words, as a DOS C runtime does.
extern "C" [[noreturn]] void dos_main()
{
    static char words[128];   // the tail holds at most 127 characters
    static char *argv[66];    // at most 64 words, the name and a null
    const unsigned char *tail;
    asm("movl $0x80, %0" : "=r"(tail)); // the tail lies at offset 80h of the PSP
    int length = tail[0] < 127 ? tail[0] : 127;
    int argc = 0;
    argv[argc++] = (char *)"KEPLU";
    int n = 0;
    bool in_word = false;
    for (int i = 1; i <= length && tail[i] != '\r'; i++) {
        char c = (char)tail[i];
        if (c == ' ' || c == '\t') {
            if (in_word)
                words[n++] = '\0';
            in_word = false;
            continue;
        }
        if (!in_word && argc < 65)
            argv[argc++] = &words[n];
        in_word = true;
        words[n++] = c;
    }
    words[n] = '\0';
    argv[argc] = nullptr;
    keplu_main(argc, argv);
}
