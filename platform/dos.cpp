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

path_rules platform_paths = {'\\', is_sjis_lead, false, true, false};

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

// What DOS is asked for when the core asks for every entry (ATTR_ALL):
// hidden, system and directory entries besides the plain ones.  These are
// the bits that widen a search; read-only and archived entries come back
// whatever the mask says, and the core judges every attribute itself.  No
// DOS is asked for the volume label (08h) or the undefined bits 40h and
// 80h, which it need not return and may take as something else: with FFh,
// DOSBox-X's FAT drives give the entries of the root in every directory,
// and a search would never end but at the path limit.
enum { DOS_SEARCH_ALL = FA_HIDDEN | FA_SYSTEM | FA_DIREC };

OUT_OF_LINE int find_first(const char *pattern, int mask, find_entry *entry)
{
    set_dta(entry);
    unsigned dos_mask = mask == ATTR_ALL ? (unsigned)DOS_SEARCH_ALL : (unsigned)mask;
    dos_regs r = {0x4E00, 0, dos_mask, offset_of(pattern), 0, 0};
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

enum { ERROR_FILE_NOT_FOUND = 2, ERROR_NO_MORE_FILES = 0x12 };

int check_dir(const char *pattern)
{
    // The system's own test: a directory with nothing to match (an empty
    // root) fails the find with "no more files", a missing one with
    // "path not found".
    find_entry entry;
    return find_first(pattern, ATTR_ALL, &entry) != 0 && last_error != ERROR_FILE_NOT_FOUND &&
           last_error != ERROR_NO_MORE_FILES;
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

enum { SCREEN_COLUMNS = 80 };

// Whether standard output is the console device (bit 7: a device; bit 1:
// the console's output), asked once.
static bool output_is_console()
{
    static signed char console = -1; // not yet asked
    if (console < 0) {
        unsigned error = last_error;
        dos_regs r = {0x4400, 1, 0, 0, 0, 0};
        console = !int21(r) && (r.dx & 0x82) == 0x82;
        last_error = error;
    }
    return console;
}

// Standard output, in one place for the console's writes.
OUT_OF_LINE static void write_out(const char *bytes, int n)
{
    write_handle(1, bytes, (unsigned)n);
}

// The column after c on the console, from column.
static int column_after(int column, char c)
{
    if (c == '\r')
        return 0;
    if (c == '\b')
        return column > 0 ? column - 1 : 0;
    if (c == '\n' || c == '\a')
        return column;
    return (column + 1) % SCREEN_COLUMNS;
}

// Where the screen would split a double-byte character that begins in the
// last column (the IBM PC's does), a blank goes there first, so that the
// character moves whole to the next row, as the PC-98's screen moves it:
// the total, 79 blanks and then the text, shows on the row below the wiped
// status line on both.  The column is counted from the program's start,
// where the shell's command line has just ended; every text after an echoed
// answer begins with a line end.  Output to a file keeps its bytes.
void console_write(const char *bytes, int n)
{
    static int column;
    bool track = screen_splits_wide_characters && output_is_console();
    int start = 0;
    for (int i = 0; track && i < n; i++) {
        if (!is_sjis_lead((unsigned char)bytes[i]) || i + 1 == n) {
            column = column_after(column, bytes[i]);
            continue;
        }
        if (column == SCREEN_COLUMNS - 1) {
            write_out(bytes + start, i - start);
            write_out(" ", 1);
            start = i;
            column = 0;
        }
        column = (column + 2) % SCREEN_COLUMNS;
        i++; // the trail byte, whatever it looks like
    }
    write_out(bytes + start, n - start);
}

// The DOS programs show the status line as they always have: the text
// screen has 80 columns, and a path is shown whole.
int status_width()
{
    return STATUS_WIDTH;
}

int total_width()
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

// Ctrl-C and Ctrl-Break.  DOS takes them out of the key buffer itself and
// calls INT 23h, whose default ends the program at once, the lines not yet
// written lost and no total shown.  on_break only notes them: during the
// search they stop it as any key does; at a question they are a refusal;
// during the rename prompt's line input they end the program as a refusal
// does.  DOS gives INT 23h back its old handler when the program ends.
extern "C" {
volatile bool break_seen;   // a Ctrl-C or Ctrl-Break not yet taken as a key
volatile bool reading_line; // DOS is reading the rename prompt's line
void on_break();
}
asm(R"(
    .pushsection .text.on_break, "ax"
    .globl on_break
on_break:
    pushw %ds
    pushw %cs
    popw %ds
    movb $1, break_seen
    cmpb $0, reading_line
    jne 1f
    popw %ds
    iretw
1:  movw $0x4C01, %ax
    int $0x21
    .popsection
)");

static input_source keys = {fill_from_stdin, {}, 0, 0, false};
static signed char input_is_console = -1; // not yet asked

// true when handle is a device (bit 7) that is the console's input or
// output (the bit given).
static bool is_console(unsigned handle, unsigned bit)
{
    dos_regs r = {0x4400, handle, 0, 0, 0, 0};
    return !int21(r) && (r.dx & (0x80 | bit)) == (0x80 | bit);
}

static void catch_break()
{
    dos_regs r = {0x2523, 0, 0, offset_of((const void *)on_break), 0, 0};
    int21(r);
}

static bool console_input()
{
    if (input_is_console < 0) {
        // Asked about itself, DOSBox's console drops a Ctrl-Break's mark.
        if (bios_break_waiting())
            break_seen = true;
        input_is_console = is_console(0, 0x01);
    }
    return input_is_console;
}

// The console device, opened for writing on first use; -1 when it cannot be.
static int console_device()
{
    static int console = -2; // not opened yet
    if (console == -2) {
        unsigned error = last_error; // the reason of an earlier failure stays
        dos_regs r = {0x3D01, 0, 0, offset_of("CON"), 0, 0}; // for writing
        console = int21(r) ? -1 : (int)r.ax;
        last_error = error;
    }
    return console;
}

// An answer is echoed on the screen, wherever standard output goes
// ("KEPLU >OUT.TXT" must still show it): through the console device.
static void echo_key(char c)
{
    int console = console_device();
    if (console >= 0)
        write_handle((unsigned)console, &c, 1);
}

// A question is shown on the screen as well where the keys come from the
// console but standard output goes elsewhere: else the program would seem
// to hang.
void console_question(const char *bytes, int n)
{
    if (!console_input() || is_console(1, 0x02))
        return;
    int console = console_device();
    if (console >= 0)
        write_handle((unsigned)console, bytes, (unsigned)n);
}

// The next key of the console.  A Ctrl-C or Ctrl-Break that DOS or the
// BIOS took is the Ctrl-C key (03h) it stands for: a refusal.  Looked for
// while waiting, since DOS reading the key would drop Ctrl-Break's mark.
static int console_key()
{
    for (;;) {
        if (bios_break_waiting()) {
            bios_take_key();
            break_seen = true;
        }
        if (break_seen) {
            break_seen = false;
            return 0x03;
        }
        dos_regs r = {0x0B00, 0, 0, 0, 0, 0};
        int21(r);
        if (r.ax & 0xFF) {
            r = {0x0700, 0, 0, 0, 0, 0};
            int21(r);
            return (int)(r.ax & 0xFF);
        }
    }
}

int read_key_echo()
{
    int c;
    if (console_input()) {
        c = console_key();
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
        return break_seen || input_ready(&keys, false);
    // Looked at first: DOS's status call may drop the mark as no key.
    if (bios_break_waiting())
        break_seen = true;
    if (break_seen)
        return 1;
    // Where the BIOS can tell, DOS is not asked: a Ctrl-Break coming between
    // the look and DOS's call would be dropped, and the search not stopped.
    int there = bios_key_there();
    if (there >= 0)
        return there;
    dos_regs r = {0x0B00, 0, 0, 0, 0, 0};
    int21(r);
    return (r.ax & 0xFF) != 0 || break_seen;
}

void read_key_nowait()
{
    break_seen = false;
    if (!console_input() && input_ready(&keys, false))
        keys.pos++;
    bios_take_key();
}

int read_line(char *buf, int size)
{
    // From the console, DOS hands over an edited line ending in CR LF.
    reading_line = true;
    int n = input_line(&keys, buf, size);
    reading_line = false;
    return n;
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

static void put_error(const char *text)
{
    write_handle(2, text, (unsigned)text_length(text));
}

// prefix, ": ", name and ": " where there is one, then the system's text
// for the last failure, on a line of the error stream.  Written in pieces:
// no buffer on a stack that may be at its deepest.
static void report(const char *prefix, const char *name)
{
    unsigned code = last_error; // a failed write of the report must not change it
    put_error(prefix);
    put_error(": ");
    if (name) {
        put_error(name);
        put_error(": ");
    }
    const char *text = error_text(code);
    if (text) {
        put_error(text);
    } else {
        // A code without words of its own is shown by its number.
        put_error("DOS error ");
        char digits[6];
        int n = 5;
        digits[n] = '\0';
        do
            digits[--n] = (char)('0' + code % 10);
        while ((code /= 10) != 0);
        put_error(digits + n);
    }
    put_error("\r\n");
}

void report_error(const char *prefix)
{
    report(prefix, nullptr);
}

void report_file_error(const char *name)
{
    report("Error", name);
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
    catch_break();
    keplu_main(argc, argv);
}
