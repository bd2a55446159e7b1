// The services of platform.h on Windows, as a console program.
//
// The wide API underneath; the core's paths and names are in the system's
// ANSI code page, as the list's readers (ANSI Windows programs, DOS-era
// players) open them, converted without best-fit guessing: a name with no
// exact form there is passed over.  DOS attributes from the file system,
// one-key answers from console input events (or the bytes of a pipe, read
// by a thread), a list file with CR LF line ends that other writers are
// kept out of, and texts shown as Japanese on a console whatever its code
// page, or in its output code page when redirected.
#include "console.h"
#include "input.h"
#include "line_file.h"
#include "platform.h"
#include "status_cut.h"
#include "walk_rules.h"
#include "wildcard.h"

#include <windows.h>

static DWORD last_error; // of the last failed service, for report_error
static UINT ansi_cp;     // of every path and name the core holds

// ---- Code pages -----------------------------------------------------------

// bytes (n of them, or -1 up to and with the terminator) of code page cp
// as UTF-16 in wide (size units).  The units written; 0 when the bytes are
// no valid text of cp or do not fit.
static int to_wide(UINT cp, const char *bytes, int n, wchar_t *wide, int size)
{
    return MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes, n, wide, size);
}

// UTF-16 as bytes of the ANSI code page, with no best-fit guess: 0 when a
// character has no exact form there (no reader could open such a path), or
// when size bytes cannot hold it.
static int to_ansi(const wchar_t *wide, int n, char *out, int size)
{
    if (ansi_cp == CP_UTF8) // takes neither flag nor default: every character has a form
        return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, n, out, size, nullptr,
                                   nullptr);
    BOOL defaulted = FALSE;
    int r = WideCharToMultiByte(ansi_cp, WC_NO_BEST_FIT_CHARS, wide, n, out, size, nullptr,
                                &defaulted);
    return defaulted ? 0 : r;
}

// A path of the core as a terminated wide string; false (last_error set)
// when it is no text of the ANSI code page or too long.
static bool wide_path(const char *path, wchar_t *wide, int size)
{
    if (to_wide(ansi_cp, path, -1, wide, size) > 0)
        return true;
    last_error = GetLastError();
    return false;
}

// Lead bytes of the ANSI code page, as the system tells them: Shift-JIS
// (932), GBK (936), the Korean 949 and Big5 (950) have trail bytes that are
// 5Ch, the byte of "\", and each its own lead bytes.
static bool lead_bytes[256];

static bool is_ansi_lead(unsigned char c)
{
    return lead_bytes[c];
}

// Fills lead_bytes; false where the code page has none (UTF-8's bytes are
// never 5Ch inside a character).
static bool ansi_lead_bytes()
{
    bool any = false;
    for (int c = 0x80; c < 256; c++)
        any |= lead_bytes[c] = IsDBCSLeadByteEx(ansi_cp, (BYTE)c) != 0;
    return any;
}

// ---- Directory search ---------------------------------------------------

path_rules platform_paths = {'\\', nullptr, true, true, true}; // lead_byte set at start-up

enum {
    // The DOS bits Windows keeps; the others (device, reparse point,
    // compressed...) mean nothing to a DOS search.
    DOS_BITS = FA_RDONLY | FA_HIDDEN | FA_SYSTEM | FA_DIREC | FA_ARCH,
    NAME_BYTES = 3 * MAX_PATH + 1, // a name of MAX_PATH units, in UTF-8 at worst
};

// A search in progress.  Its find_entry holds the slot's number; a walk's
// searches nest no deeper than the slots go (walk_rules.h).
struct search_slot {
    HANDLE find; // INVALID_HANDLE_VALUE when the slot is free
    int mask;    // attributes asked for
    WIN32_FIND_DATAW data;
    int attrib;             // of the entry last found
    char name[NAME_BYTES];  // its name in the ANSI code page
};
enum { NO_SLOT = 0xFF };
static search_slot slots[SEARCH_SLOTS];

static search_slot *slot_of(const find_entry *entry)
{
    unsigned i = entry->record[0];
    return i < SEARCH_SLOTS && slots[i].find != INVALID_HANDLE_VALUE ? &slots[i] : nullptr;
}

// The DOS attributes of a found entry, -1 when it is passed over: a
// reparse point that is a directory (a junction or a directory link, which
// could lead anywhere, a loop too).  A directory's read-only and archive
// bits mean nothing to Windows (Explorer sets read-only on customised
// folders), so they are not reported; hidden and system are.
static int attributes_of(const WIN32_FIND_DATAW &data)
{
    DWORD a = data.dwFileAttributes;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY))
        return (int)(a & DOS_BITS);
    if (a & FILE_ATTRIBUTE_REPARSE_POINT)
        return -1;
    return (int)(a & DOS_BITS & ~(FA_RDONLY | FA_ARCH));
}

// Takes the entry in slot->data if it is wanted and has an ANSI name, else
// the next that is.  0 with one, nonzero at the end.
static int take_entry(search_slot *slot)
{
    do {
        int attrib = attributes_of(slot->data);
        if (attrib >= 0 && mask_admits(slot->mask, attrib) &&
            to_ansi(slot->data.cFileName, -1, slot->name, sizeof slot->name) > 0) {
            slot->attrib = attrib;
            return 0;
        }
    } while (FindNextFileW(slot->find, &slot->data));
    return 1;
}

int find_first(const char *pattern, int mask, find_entry *entry)
{
    entry->record[0] = NO_SLOT;
    search_slot *slot = nullptr;
    for (int i = 0; i < SEARCH_SLOTS && !slot; i++)
        if (slots[i].find == INVALID_HANDLE_VALUE) {
            slot = &slots[i];
            entry->record[0] = (unsigned char)i;
        }
    wchar_t wide[MAX_PATH];
    if (!slot || !wide_path(pattern, wide, MAX_PATH))
        return 1;
    // The file system matches the pattern, as DOS did: "*.*" is every name,
    // and names are compared ignoring case.
    HANDLE find = FindFirstFileExW(wide, FindExInfoBasic, &slot->data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        last_error = GetLastError();
        entry->record[0] = NO_SLOT;
        return 1;
    }
    slot->find = find;
    slot->mask = mask;
    return take_entry(slot);
}

int find_next(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (!slot || !FindNextFileW(slot->find, &slot->data))
        return 1;
    return take_entry(slot);
}

void find_close(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (slot) {
        FindClose(slot->find);
        slot->find = INVALID_HANDLE_VALUE;
    }
    entry->record[0] = NO_SLOT;
}

const char *entry_name(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->name : "";
}

int entry_attrib(const find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    return slot ? slot->attrib : 0;
}

long long entry_size(find_entry *entry)
{
    search_slot *slot = slot_of(entry);
    if (!slot)
        return 0x7FFFFFFFFFFFFFFF;
    if (slot->attrib & FA_DIREC)
        return 0;
    return (long long)slot->data.nFileSizeHigh << 32 | slot->data.nFileSizeLow;
}

int current_dir(char *buf, int size)
{
    wchar_t wide[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, wide);
    char dir[NAME_BYTES];
    // Longer than MAX_PATH, or with a name no ANSI reader could open: the
    // search starts here, relatively.
    if (n == 0 || n >= MAX_PATH || to_ansi(wide, -1, dir, sizeof dir) == 0)
        return 1;
    return copy_text(buf, size, dir);
}

int check_dir(const char *pattern)
{
    wchar_t wide[MAX_PATH];
    if (!wide_path(pattern, wide, MAX_PATH))
        return 1;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(wide, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        FindClose(find);
        return 0;
    }
    // A directory with nothing to match, a drive's empty root, is one.
    last_error = GetLastError();
    return last_error != ERROR_FILE_NOT_FOUND && last_error != ERROR_NO_MORE_FILES;
}

int run_search(int (*search)(const char *path), const char *path)
{
    return search(path);
}

// ---- Console --------------------------------------------------------------

// Standard output and error, as the program found them.
struct out_stream {
    HANDLE handle;
    bool console; // a console: texts go out as UTF-16, shown whatever its code page
};
static out_stream out, err;
static UINT out_cp; // the console's output code page: the bytes of redirected texts
static char out_buf[8192]; // redirected output, written out in large pieces
static int out_len;

static void start_output(out_stream *s, DWORD which)
{
    DWORD mode;
    s->handle = GetStdHandle(which);
    s->console = GetConsoleMode(s->handle, &mode) != 0;
}

static void write_all(HANDLE h, const char *bytes, int n)
{
    while (n > 0) {
        DWORD w = 0;
        if (!WriteFile(h, bytes, (DWORD)n, &w, nullptr) || w == 0)
            return;
        bytes += w;
        n -= (int)w;
    }
}

static void flush_output()
{
    if (out_len)
        write_all(out.handle, out_buf, out_len);
    out_len = 0;
}

// UTF-8 text to a console, as UTF-16.
static void write_console(HANDLE h, const char *text, int n)
{
    wchar_t wide[512];
    while (n > 0) {
        int part = n < 256 ? n : 256;
        // Never split a character: back up to the start of the last one.
        while (part < n && part > 0 && ((unsigned char)text[part] & 0xC0) == 0x80)
            part--;
        int units = MultiByteToWideChar(CP_UTF8, 0, text, part, wide, 512);
        DWORD written;
        WriteConsoleW(h, wide, (DWORD)units, &written, nullptr);
        text += part;
        n -= part;
    }
}

// wide (n units) as bytes of code page cp, for the console or a typed line, with
// no best-fit guess: what cp lacks becomes its default character ("?").
// The bytes written.
static int to_code_page(UINT cp, const wchar_t *wide, int n, char *out, int size)
{
    int len = WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, wide, n, out, size, nullptr, nullptr);
    // UTF-8, GB18030, the ISO-2022 pages and a few more take no flags at all.
    if (len == 0 && GetLastError() == ERROR_INVALID_FLAGS)
        len = WideCharToMultiByte(cp, 0, wide, n, out, size, nullptr, nullptr);
    return len;
}

// A control character of a name or a path is shown as "?": a name must not
// clear the screen, move the cursor or split the status line.
static bool is_control(wchar_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

static void show_controls(wchar_t *wide, int n)
{
    for (int i = 0; i < n; i++)
        if (is_control(wide[i]))
            wide[i] = L'?';
}

// n bytes of code page from as code page to into sink; names with their
// control characters shown as "?".
static void put_converted(text_sink *sink, UINT from, const char *bytes, int n, UINT to,
                          bool name = false)
{
    wchar_t wide[512];
    char converted[1536];
    int units = MultiByteToWideChar(from, 0, bytes, n, wide, 512);
    if (name)
        show_controls(wide, units);
    sink_put(sink, converted, to_code_page(to, wide, units, converted, sizeof converted));
}

// Program texts are UTF-8 in the source.  A console gets them as they are
// (write_console makes UTF-16 of them); redirected, they are bytes of the
// console's output code page: on a Japanese system the DOS program's
// Shift-JIS.  A line feed goes out as CR LF, as on DOS.
void console_text(text_sink *sink, const char *text, int n)
{
    while (n > 0) {
        int run = 0;
        while (run < n && text[run] != '\n')
            run++;
        if (out.console)
            sink_put(sink, text, run);
        else
            put_converted(sink, CP_UTF8, text, run, out_cp);
        if (run < n) {
            sink_put(sink, "\r\n", 2);
            run++;
        }
        text += run;
        n -= run;
    }
}

// Names and paths are ANSI bytes: as UTF-8 for a console, in the output
// code page when redirected (byte for byte where the two are one: no trail
// byte of a double-byte code page is a control character).
void console_name(text_sink *sink, const char *bytes, int n)
{
    if (out.console || out_cp != ansi_cp) {
        put_converted(sink, ansi_cp, bytes, n, out.console ? CP_UTF8 : out_cp, true);
        return;
    }
    for (int i = 0; i < n; i++)
        sink_put(sink, (unsigned char)bytes[i] < 0x20 || bytes[i] == 0x7F ? "?" : bytes + i, 1);
}

void console_write(const char *bytes, int n)
{
    if (out.console) { // at once, each text in one piece: no half line shows
        write_console(out.handle, bytes, n);
        return;
    }
    if (out_len + n > (int)sizeof out_buf)
        flush_output();
    if (n > (int)sizeof out_buf)
        write_all(out.handle, bytes, n);
    else
        CopyMemory(out_buf + out_len, bytes, n), out_len += n;
}

// Where standard output is redirected but the keys come from the console
// ("keplu >out.txt"), a question goes to the console as well: else the
// program would seem to hang.  Its bytes are then in the output code page.
void console_question(const char *bytes, int n)
{
    static HANDLE console = nullptr; // not opened yet
    DWORD mode;
    if (out.console || !GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode))
        return;
    if (!console)
        console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    wchar_t wide[512];
    int units = MultiByteToWideChar(out_cp, 0, bytes, n, wide, 512);
    DWORD written;
    WriteConsoleW(console, wide, (DWORD)units, &written, nullptr);
}

// Columns a character takes on the console: two for the wide East Asian
// ones, and for the ambiguous ones (the ellipsis, Greek, box drawing) on a
// console of a double-byte code page, whose fonts draw them wide too.
// Counting too wide only cuts a path a little early; too narrow would wrap.
static int char_columns(wchar_t c)
{
    // ASCII, and the halfwidth katakana and Hangul of the DOS-era screens.
    if (c < 0x80 || (c >= 0xFF61 && c <= 0xFFDC) || (c >= 0xFFE8 && c <= 0xFFEE))
        return 1;
    bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0xD800 && c <= 0xDFFF);
    if (wide)
        return 2;
    bool dbcs_console = out_cp == 932 || out_cp == 936 || out_cp == 949 || out_cp == 950;
    return dbcs_console && c >= 0x00A1 ? 2 : 1;
}

// Columns of n bytes of code page cp on the console.
static int cp_columns(UINT cp, const char *bytes, int n)
{
    wchar_t wide[512];
    int units = MultiByteToWideChar(cp, 0, bytes, n, wide, 512);
    int columns = 0;
    for (int i = 0; i < units; i++)
        columns += char_columns(wide[i]);
    return columns;
}

// Bytes of the character that starts at bytes, in the ANSI code page.
static int char_bytes(const char *bytes)
{
    if (ansi_cp == CP_UTF8) {
        int n = 1;
        while (bytes[n] && ((unsigned char)bytes[n] & 0xC0) == 0x80)
            n++;
        return n;
    }
    return IsDBCSLeadByteEx(ansi_cp, (BYTE)bytes[0]) && bytes[1] ? 2 : 1;
}

// The character a path begins with, in the ANSI code page, as the console
// shows it: for the status path's cut (status_cut.h).
static shown_extent next_columns(const char *text, int)
{
    int step = char_bytes(text);
    return {step, cp_columns(ansi_cp, text, step)};
}

// The status row is the console's buffer row: the blanks are one fewer, so
// the cursor never reaches its end and nothing wraps.  Asked each time, so
// a window made narrower is met at the next line.
int status_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!out.console || !GetConsoleScreenBufferInfo(out.handle, &info) || info.dwSize.X <= 1)
        return STATUS_WIDTH;
    return info.dwSize.X > STATUS_WIDTH ? STATUS_WIDTH : info.dwSize.X - 1;
}

// The whole row: the console moves the cursor to the next row's start as
// its last column is written, so the total starts a row of its own.
int total_width()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!out.console || !GetConsoleScreenBufferInfo(out.handle, &info) || info.dwSize.X <= 1)
        return STATUS_WIDTH;
    return info.dwSize.X;
}

const char *status_path(int width, const char *lead, const char *path)
{
    if (!out.console)
        return path;
    int room = width - cp_columns(CP_UTF8, lead, text_length(lead));
    // An ellipsis in the ANSI code page, three dots where it has none.
    char mark[8];
    const wchar_t ellipsis = 0x2026;
    int mark_len = to_ansi(&ellipsis, 1, mark, sizeof mark);
    if (mark_len <= 0) {
        CopyMemory(mark, "...", 3);
        mark_len = 3;
    }
    static char shown[sizeof mark + 256];
    return cut_from_left(room, path, mark, mark_len, cp_columns(ansi_cp, mark, mark_len),
                         next_columns, shown, sizeof shown);
}

static void start_console()
{
    start_output(&out, STD_OUTPUT_HANDLE);
    start_output(&err, STD_ERROR_HANDLE);
    // Without a console at all there is no output code page (0 would mean
    // the ANSI one): a new console would have the OEM code page.
    out_cp = GetConsoleOutputCP();
    if (out_cp == 0)
        out_cp = GetOEMCP();
}

// ---- Keyboard -------------------------------------------------------------

static HANDLE in_handle;
static bool in_console;        // standard input is a console: keys are its input events
static DWORD shell_mode;       // the console input's mode as the program found it
static volatile bool mode_changed; // shell_mode must be given back

static void set_input_mode(DWORD mode)
{
    SetConsoleMode(in_handle, mode);
    mode_changed = true;
}

// One key at a time, without echo; Ctrl-C stays a break, as the shell had it.
static DWORD key_mode()
{
    return shell_mode & ~(DWORD)(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
}

// Gives the console back as it was found, and drops what was typed ahead
// so that no keystroke reaches the shell.  Also from the Ctrl-C thread.
static void restore_console()
{
    if (!mode_changed)
        return;
    FlushConsoleInputBuffer(in_handle);
    SetConsoleMode(in_handle, shell_mode);
    mode_changed = false;
}

static bool is_modifier(WORD vk)
{
    switch (vk) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
        return true;
    default:
        return false;
    }
}

// The bytes a console input event types: a key's character in the ANSI
// code page (two bytes for a double-byte one), 0 for a key with no
// character there (an arrow, a function key); none for key releases,
// modifiers alone, the mouse and the like.
static int key_bytes(const INPUT_RECORD &r, unsigned char *buf, int size)
{
    if (r.EventType != KEY_EVENT || !r.Event.KeyEvent.bKeyDown)
        return 0;
    const KEY_EVENT_RECORD &k = r.Event.KeyEvent;
    if (k.uChar.UnicodeChar == 0 && is_modifier(k.wVirtualKeyCode))
        return 0;
    char one[4];
    int len = 0;
    if (k.uChar.UnicodeChar != 0)
        len = to_ansi(&k.uChar.UnicodeChar, 1, one, sizeof one);
    if (len == 0)
        one[len++] = 0;
    int n = 0;
    for (int i = 0; i < (k.wRepeatCount ? k.wRepeatCount : 1) && n + len <= size; i++)
        for (int j = 0; j < len; j++)
            buf[n++] = (unsigned char)one[j];
    return n;
}

static bool reading_line; // read_line has the console in line mode

// Keys from the console: input events, or an edited line in line mode.
static int fill_from_console(unsigned char *buf, int size, bool wait)
{
    if (reading_line) {
        wchar_t wide[32]; // at most 3 bytes each in a buffer of 128
        DWORD got = 0;
        if (!ReadConsoleW(in_handle, wide, 32, &got, nullptr) || got == 0)
            return 0;
        // A character with no form in the code page becomes its default
        // character, which no file name may hold: the open then fails.
        int n = to_code_page(ansi_cp, wide, (int)got, (char *)buf, size);
        return n > 0 ? n : 0;
    }
    for (;;) {
        INPUT_RECORD r;
        DWORD got = 0;
        // Peeking reads what the terminal under wine's console has typed;
        // counting the events does not.
        if (!wait && (!PeekConsoleInputW(in_handle, &r, 1, &got) || got == 0))
            return -1;
        if (!ReadConsoleInputW(in_handle, &r, 1, &got) || got == 0)
            return 0; // an error reading counts as the end
        int n = key_bytes(r, buf, size);
        if (n > 0)
            return n;
    }
}

// Standard input from a file: its bytes are there whenever they are asked for.
static int fill_from_file(unsigned char *buf, int size, bool)
{
    DWORD n = 0;
    if (!ReadFile(in_handle, buf, (DWORD)size, &n, nullptr))
        return 0; // an error reading counts as the end
    return (int)n;
}

// Standard input from a pipe (or a device): a thread reads it into a ring,
// since a pipe cannot be asked whether bytes are waiting (PeekNamedPipe
// fails on wine's pipes), and what the writer has sent is then there at
// once, as it is in the pipe for a POSIX poll.
enum {
    RING_SIZE = 65536,   // as much as a pipe holds; divides 2^32, as the counters wrap
    FIRST_READ_MS = 100, // how long the thread may take to start and read what is there
};
static struct {
    unsigned char buf[RING_SIZE];
    volatile LONG head;  // bytes put in by the thread, ever
    volatile LONG tail;  // bytes taken out by the program, ever
    volatile LONG ended; // set after the last head: the input has ended
    HANDLE arrived, freed; // auto-reset: bytes or the end came; room came
    bool started;          // the thread has read once, or had its time to
} ring;

static DWORD WINAPI read_stdin(void *)
{
    for (;;) {
        unsigned head = (unsigned)ring.head, used = head - (unsigned)ring.tail;
        if (used == RING_SIZE) {
            WaitForSingleObject(ring.freed, INFINITE);
            continue;
        }
        unsigned start = head % RING_SIZE;
        unsigned room = RING_SIZE - start; // up to the ring's end, then round again
        if (room > RING_SIZE - used)
            room = RING_SIZE - used;
        DWORD n = 0;
        if (!ReadFile(in_handle, ring.buf + start, room, &n, nullptr) || n == 0) {
            InterlockedExchange(&ring.ended, 1); // an error reading counts as the end
            SetEvent(ring.arrived);
            // The thread stays until the process ends: under wine, a thread
            // that ends while the process does can get the whole process
            // killed, and its exit status lost.
            Sleep(INFINITE);
        }
        InterlockedExchangeAdd(&ring.head, (LONG)n);
        SetEvent(ring.arrived);
    }
}

static int fill_from_ring(unsigned char *buf, int size, bool wait)
{
    for (;;) {
        bool ended = ring.ended != 0; // first: once set, head is final
        unsigned tail = (unsigned)ring.tail, avail = (unsigned)ring.head - tail;
        if (avail > 0) {
            ring.started = true;
            int n = avail < (unsigned)size ? (int)avail : size;
            for (int i = 0; i < n; i++)
                buf[i] = ring.buf[(tail + (unsigned)i) % RING_SIZE];
            InterlockedExchangeAdd(&ring.tail, n);
            SetEvent(ring.freed);
            return n;
        }
        if (ended)
            return 0;
        if (!wait && ring.started)
            return -1;
        // Until the thread has read once, bytes sent before the program
        // started ("echo x| keplu") may not be in the ring yet.
        DWORD ms = wait ? INFINITE : (DWORD)FIRST_READ_MS;
        ring.started = true;
        if (WaitForSingleObject(ring.arrived, ms) != WAIT_OBJECT_0)
            return -1;
    }
}

static int (*fill_keys)(unsigned char *buf, int size, bool wait) = fill_from_ring;

static int fill_stdin(unsigned char *buf, int size, bool wait)
{
    return fill_keys(buf, size, wait);
}

static input_source keys = {fill_stdin, {}, 0, 0, false};

// On the console, the Enter pressed by habit after a one-key answer belongs
// to the answer, as the line end behind an answer does on a pipe: a line
// end (CR, LF or CR LF) typed within a second of the answer is dropped.
enum { ANSWER_MS = 1000 };
static bool answer_open;        // a line end may still belong to the last answer
static bool answer_cr;          // ... and its CR has been dropped
static ULONGLONG answered_at;   // when the answer was read

static DWORD answer_ms_left()
{
    ULONGLONG since = GetTickCount64() - answered_at;
    if (answer_open && since >= ANSWER_MS)
        answer_open = false;
    return answer_open ? (DWORD)(ANSWER_MS - since) : 0;
}

// true when key c is the line end of the last answer: it is dropped.
static bool ends_the_answer(int c)
{
    return answer_ms_left() && input_answer_line_end(c, &answer_open, &answer_cr);
}

// Takes the Enter behind the answer if it is the console's next key
// already: it was typed with the answer, however long the program took to
// get there.  Any other key is left where it is, and ends the answer; one
// still to come may end it within the second.
static void take_answer_enter()
{
    while (answer_ms_left()) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!PeekConsoleInputW(in_handle, &r, 1, &got) || got == 0)
            return;
        unsigned char bytes[8];
        bool key = r.EventType == KEY_EVENT && key_bytes(r, bytes, sizeof bytes) > 0;
        if (key && bytes[0] != '\r' && bytes[0] != '\n')
            break; // a key of its own
        ReadConsoleInputW(in_handle, &r, 1, &got); // a key release, the mouse, or the Enter
        if (key)
            break;
    }
    answer_open = false;
}

int read_key_echo()
{
    flush_output();
    int c;
    do
        c = input_byte(&keys);
    while (c != KEY_END && ends_the_answer(c));
    if (c == KEY_END)
        return c;
    if (is_echoed(c)) {
        char echo = (char)c;
        console_write(&echo, 1);
        flush_output();
        console_question(&echo, 1); // where the question was shown, its answer is too
    }
    // The line end typed after an answer belongs to it: on the console
    // within a second, from a pipe or a file when it is there ("echo y|
    // keplu" answers Y and must not stop the search on the CR LF).
    if (in_console) {
        answer_open = true;
        answer_cr = false;
        answered_at = GetTickCount64();
        take_answer_enter();
    } else {
        input_skip_line_end(&keys);
    }
    return c;
}

// Asking the console for its events costs a call into it per directory
// entry; looking at the clock first makes it one a millisecond, and a key
// still stops the search at once.
static bool ask_due()
{
    static LARGE_INTEGER last, per_ms;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    if (per_ms.QuadPart == 0) {
        QueryPerformanceFrequency(&per_ms);
        per_ms.QuadPart /= 1000;
    } else if (now.QuadPart - last.QuadPart < per_ms.QuadPart) {
        return false;
    }
    last = now;
    return true;
}

int key_waiting()
{
    if (keys.pos < keys.len)
        return 1;
    if (keys.ended || (in_console && !ask_due()))
        return 0;
    return input_key_after_answer(&keys, ends_the_answer);
}

void read_key_nowait()
{
    if (input_ready(&keys, false))
        keys.pos++;
    answer_open = false;
}

int read_line(char *buf, int size)
{
    flush_output();
    if (in_console) { // the console's own line editing and echo
        take_answer_enter();
        set_input_mode(shell_mode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
        reading_line = true;
    }
    int n;
    // An empty line ended by the answer's Enter come late is no line.
    do
        n = input_line(&keys, buf, size);
    while (in_console && n == 0 && answer_ms_left());
    answer_open = false;
    if (in_console) {
        reading_line = false;
        set_input_mode(key_mode());
    }
    return n;
}

static void save_list();

// Ctrl-C, Ctrl-Break, closing the window, logging off, shutting down: the
// whole lines found written out and the console as it was found, whatever
// way the process ends.  Runs on a thread of its own.
static BOOL WINAPI on_console_event(DWORD event)
{
    save_list();
    restore_console();
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        ExitProcess(STATUS_CONTROL_C_EXIT); // as the system's own handler ends it
    return FALSE; // the system ends the process
}

static void start_keyboard()
{
    in_handle = GetStdHandle(STD_INPUT_HANDLE);
    in_console = GetConsoleMode(in_handle, &shell_mode) != 0;
    if (in_console) {
        fill_keys = fill_from_console;
        SetConsoleCtrlHandler(on_console_event, TRUE);
        set_input_mode(key_mode());
        return;
    }
    if (GetFileType(in_handle) == FILE_TYPE_DISK) {
        fill_keys = fill_from_file;
        return;
    }
    ring.arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ring.freed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE reader = CreateThread(nullptr, 0, read_stdin, nullptr, 0, nullptr);
    if (reader)
        CloseHandle(reader);
    else
        ring.ended = 1; // no way to read: as if the input had ended
}

// ---- The list file --------------------------------------------------------

// The list's handle passes through line_file as an int: Windows handles
// keep to 32 bits for that (HandleToLong).
static HANDLE handle_of(int h)
{
    return LongToHandle(h);
}

// Files on a disk can be cut and read back; a device such as NUL has
// nothing to cut.
static bool on_disk(HANDLE h)
{
    return GetFileType(h) == FILE_TYPE_DISK;
}

static bool seek_list(HANDLE h, long offset, DWORD from = FILE_BEGIN)
{
    LARGE_INTEGER at;
    at.QuadPart = offset;
    return SetFilePointerEx(h, at, nullptr, from) != 0;
}

// At the end, or over the old end's 1Ah: the handle writes where its file
// pointer stands, so a file on a disk has it put there first.
static int write_list(int h, const char *bytes, unsigned n, long at)
{
    HANDLE file = handle_of(h);
    DWORD w = 0;
    if ((on_disk(file) && !seek_list(file, at >= 0 ? at : 0, at >= 0 ? FILE_BEGIN : FILE_END)) ||
        !WriteFile(file, bytes, n, &w, nullptr)) {
        last_error = GetLastError();
        return -1;
    }
    return (int)w;
}

// No other program may write the list while it is open (open_list), so its
// end is all this one's.
static bool take_back_list(int h, unsigned n)
{
    HANDLE file = handle_of(h);
    LARGE_INTEGER size;
    if (!on_disk(file))
        return true;
    if (!GetFileSizeEx(file, &size) || size.QuadPart < n ||
        !seek_list(file, (long)(size.QuadPart - n)) || !SetEndOfFile(file)) {
        last_error = GetLastError();
        return false;
    }
    return true;
}

static int list_byte_at(int h, long offset)
{
    unsigned char c;
    DWORD got = 0;
    HANDLE file = handle_of(h);
    if (!seek_list(file, offset) || !ReadFile(file, &c, 1, &got, nullptr) || got != 1)
        return -1;
    return c;
}

static long list_end(int h)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(h), &size) || size.QuadPart > 0x7FFFFFFF)
        return -1;
    return (long)size.QuadPart;
}

static void list_disk_full()
{
    last_error = ERROR_DISK_FULL;
}

static void list_pause()
{
    Sleep(1);
}

static const file_ops list_ops = {write_list, take_back_list, list_byte_at, list_end,
                                  list_disk_full, nullptr, list_pause};

// A name is looked up itself, not searched for: a folder that may be
// written but not listed still tells whether the name is there.  Any entry
// counts, and so does a name the system knows but will not describe.  A
// pattern (no file's name holds "*" or "?") is searched for, as on DOS.
int list_look_up(const char *name)
{
    wchar_t wide[MAX_PATH];
    if (!wide_path(name, wide, MAX_PATH))
        return 0; // no such name can be there; opening it will say why
    for (const wchar_t *c = wide; *c; c++)
        if (*c == L'*' || *c == L'?') {
            find_entry entry;
            int found = find_first(name, ATTR_ALL, &entry) == 0;
            find_close(&entry);
            return found;
        }
    if (GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES)
        return 1;
    DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
           error != ERROR_INVALID_NAME && error != ERROR_BAD_NETPATH &&
           error != ERROR_BAD_PATHNAME && error != ERROR_INVALID_DRIVE;
}

struct list_stream {
    line_file lines;
    HANDLE held;    // after the close: the file, still kept from other writers
    char buf[8192]; // a write per hundred lines or so
};
static list_stream the_list = {{}, INVALID_HANDLE_VALUE, {}};
static bool list_is_open;
// Held while the list or its buffer changes: the console's events come on
// a thread of their own, and wait for the change to end before they write
// out the lines.
static CRITICAL_SECTION list_lock;

// last_error for a list that is no longer the empty file this run wrote:
// an application's code (bit 29), which the system has no text for.
enum : DWORD { LIST_CHANGED = 0x20000001 };

// Opens name with access; others may read it meanwhile, but not write: two
// writers would interleave their lines, and a delete offer would take
// another's lines with it.  Deleting is shared, so that the offer can open
// the name itself and delete that very file.
static HANDLE open_list(const wchar_t *name, DWORD access)
{
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

list_stream *list_open(const char *name, const char *mode)
{
    wchar_t wide[MAX_PATH];
    if (!wide_path(name, wide, MAX_PATH))
        return nullptr;
    if (the_list.held != INVALID_HANDLE_VALUE) // a list closed before: this one takes its place
        CloseHandle(the_list.held);
    the_list.held = INVALID_HANDLE_VALUE;
    bool append = mode[0] == 'a';
    // Appending reads the old end to mend it; a list that may be written
    // but not read is appended to as it is.
    HANDLE h = INVALID_HANDLE_VALUE;
    if (append)
        h = open_list(wide, GENERIC_READ | GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE)
        h = open_list(wide, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) {
        last_error = GetLastError();
        return nullptr;
    }
    // Truncated here rather than by the open, which refuses to overwrite a
    // hidden or system file.
    if (!append && on_disk(h) && !SetEndOfFile(h)) {
        last_error = GetLastError();
        CloseHandle(h);
        return nullptr;
    }
    EnterCriticalSection(&list_lock);
    line_file_start(&the_list.lines, &list_ops, HandleToLong(h), append, the_list.buf,
                    sizeof the_list.buf);
    list_is_open = true;
    LeaveCriticalSection(&list_lock);
    return &the_list;
}

int list_write(list_stream *s, const char *text)
{
    EnterCriticalSection(&list_lock);
    int failed = line_file_write(&s->lines, text);
    LeaveCriticalSection(&list_lock);
    return failed;
}

int list_close(list_stream *s)
{
    EnterCriticalSection(&list_lock);
    int failed = line_file_flush(&s->lines);
    // A second handle keeps the file, and its share mode, until the process
    // ends; closing the one written through still reports what the system
    // could not store.
    HANDLE h = handle_of(s->lines.handle);
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, h, self, &s->held, 0, FALSE, DUPLICATE_SAME_ACCESS))
        s->held = INVALID_HANDLE_VALUE;
    if (!CloseHandle(h) && !failed) {
        last_error = GetLastError();
        failed = 1;
    }
    list_is_open = false;
    LeaveCriticalSection(&list_lock);
    return failed;
}

// Last words: the whole lines buffered go out, a line not yet ended is
// dropped.  The lock stays held, so the program's own thread changes
// nothing more while the process ends.
static void save_list()
{
    EnterCriticalSection(&list_lock);
    if (list_is_open) {
        line_file_flush_lines(&the_list.lines);
        CloseHandle(handle_of(the_list.lines.handle));
        list_is_open = false;
    }
}

// Opens name itself, no link or junction followed, with access; the file
// it names when that is a plain file on a disk, and the same file as held.
static HANDLE open_same_file(const char *name, HANDLE held, DWORD access)
{
    wchar_t wide[MAX_PATH];
    if (!wide_path(name, wide, MAX_PATH))
        return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    BY_HANDLE_FILE_INFORMATION mine, named;
    const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                            FILE_ATTRIBUTE_DEVICE;
    if (on_disk(h) && GetFileInformationByHandle(h, &named) &&
        GetFileInformationByHandle(held, &mine) && !(named.dwFileAttributes & not_plain) &&
        named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber &&
        named.nFileIndexHigh == mine.nFileIndexHigh && named.nFileIndexLow == mine.nFileIndexLow)
        return h;
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
}

// Only a file on a disk: a device (NUL, CON, COM1 in any spelling), a pipe
// or a folder is never offered, whatever its name.
int list_deletable(list_stream *s, const char *name)
{
    if (s->held == INVALID_HANDLE_VALUE || !on_disk(s->held))
        return 0;
    HANDLE h = open_same_file(name, s->held, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    CloseHandle(h);
    return 1;
}

// The file the name opens is the one deleted: it is looked at and deleted
// through one handle, so nothing put in its place meanwhile goes instead.
int list_delete(list_stream *s, const char *name)
{
    LARGE_INTEGER size;
    HANDLE h = open_same_file(name, s->held, DELETE | FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(s->held, &size) || size.QuadPart != 0) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        last_error = LIST_CHANGED;
        return DELETE_REFUSED;
    }
    FILE_DISPOSITION_INFO gone = {TRUE};
    BOOL deleted = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    if (!deleted)
        last_error = GetLastError();
    CloseHandle(h);
    // The name goes with the file's last handle: the one held since the
    // close, which would otherwise keep it until the process ends, after
    // the program has said it is deleted.
    if (deleted) {
        CloseHandle(s->held);
        s->held = INVALID_HANDLE_VALUE;
    }
    return deleted ? 0 : DELETE_FAILED;
}

// ---- Files and the process ----------------------------------------------

// text (UTF-16, n units) on the error stream, as its console shows it.
static void write_error(const wchar_t *text, int n)
{
    if (err.console) {
        DWORD written;
        WriteConsoleW(err.handle, text, (DWORD)n, &written, nullptr);
        return;
    }
    char bytes[2048];
    write_all(err.handle, bytes, to_code_page(out_cp, text, n, bytes, sizeof bytes));
}

// prefix, ": ", name and ": " where there is one, then the system's text
// for the last failure, on a line of the error stream.
static void report(const char *prefix, const char *name)
{
    flush_output();
    wchar_t text[600];
    int n = to_wide(ansi_cp, prefix, text_length(prefix), text, 100);
    text[n++] = L':';
    text[n++] = L' ';
    if (name) {
        int shown = to_wide(ansi_cp, name, text_length(name), text + n, 160);
        show_controls(text + n, shown); // no control character reaches the console
        n += shown;
        text[n++] = L':';
        text[n++] = L' ';
    }
    static const wchar_t changed[] = L"changed since it was written";
    DWORD len = 0;
    if (last_error == LIST_CHANGED) {
        for (; changed[len]; len++)
            text[n + len] = changed[len];
    } else {
        len = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             last_error, 0, text + n, 590 - n, nullptr);
    }
    while (len > 0 && (text[n + len - 1] == L'\n' || text[n + len - 1] == L'\r' ||
                       text[n + len - 1] == L' '))
        len--; // the system's text ends in a line end of its own
    if (len == 0) { // a code the system has no text for
        static const wchar_t digits[] = L"0123456789";
        const wchar_t word[] = L"Error ";
        for (int i = 0; word[i]; i++)
            text[n + len++] = word[i];
        wchar_t number[10];
        int d = 0;
        DWORD code = last_error;
        do
            number[d++] = digits[code % 10];
        while (code /= 10);
        while (d > 0)
            text[n + len++] = number[--d];
    }
    n += (int)len;
    text[n++] = L'\r';
    text[n++] = L'\n';
    write_error(text, n);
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
    flush_output();
    save_list(); // the layer's own fatal errors end the process with the list open
    restore_console();
    ExitProcess((UINT)status);
}

// ---- Start-up -------------------------------------------------------------

// Words such as -f*.KPL reach the program as they were typed: the pattern
// is the program's to match, not the runtime's to expand.
extern "C" {
int _dowildcard = 0;
}

// The words arrive as UTF-16 and go to the core in the ANSI code page.  A
// word with no exact form there goes as an empty word, which the core
// refuses with the usage text: no reader could open the path it names.
extern "C" int wmain(int argc, wchar_t **wargv)
{
    InitializeCriticalSection(&list_lock);
    ansi_cp = GetACP();
    if (ansi_lead_bytes())
        platform_paths.lead_byte = is_ansi_lead;
    start_console();
    start_keyboard();
    for (search_slot &s : slots)
        s.find = INVALID_HANDLE_VALUE;
    HANDLE heap = GetProcessHeap();
    char **argv = (char **)HeapAlloc(heap, 0, sizeof(char *) * (argc + 1));
    if (!argv)
        exit_process(1);
    for (int i = 0; i < argc; i++) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        argv[i] = (char *)HeapAlloc(heap, 0, size > 1 ? size : 1);
        if (!argv[i])
            exit_process(1);
        if (to_ansi(wargv[i], -1, argv[i], size) == 0)
            argv[i][0] = '\0';
    }
    argv[argc] = nullptr;
    keplu_main(argc, argv);
}
