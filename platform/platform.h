// Every service the list builder takes from the system, in one place.
//
// Each platform implements all of this header, in the order it is
// declared here: POSIX (Linux and other POSIX systems), MS-DOS (PC-98 and
// IBM PC), Windows, and a scripted system for the tests; DEVELOPERS.md's
// map names the files of each.  Which one a program uses is decided by
// what its build links.  What the platforms share needs no C library: the
// text helpers (text.h), print (console.h), the key reader (input.h), the
// whole-line list file (line_file.h), the DOS wildcard matcher
// (wildcard.h), the status path's cut (status_cut.h) and the walk's rules
// (walk_rules.h).
//
// The header itself needs no system header either: app/ and search/ are
// compiled without any, for Linux and for the 16-bit DOS target alike.
#ifndef KEPLU_PLATFORM_H
#define KEPLU_PLATFORM_H

#include "text.h"

// ---- Directory search ---------------------------------------------------

// Attribute bits of a directory entry.
enum {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_LABEL = 0x08,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20,
    ATTR_ALL = 0xFF, // ask for every kind of entry, "." and ".." included
};

// One search in progress, as the platform keeps it.  It has the size of the
// DOS search record (43 bytes), so the DOS layer hands it to the system as
// it is; each level of a recursive search owns one, so searches nest.  Its
// bytes are the platform's own: the core reads an entry only through
// entry_name, entry_size and entry_attrib.
struct find_entry {
    unsigned char record[43];
};

// 0 with entry filled on a match, nonzero when nothing matches.
int find_first(const char *pattern, int mask, find_entry *entry);
// 0 with the next match, nonzero at the end.
int find_next(find_entry *entry);
// Ends a search begun with find_first, matched or not, finished or not.
void find_close(find_entry *entry);
// Name of the entry last found, whole (a POSIX name is longer than 8.3).
const char *entry_name(const find_entry *entry);
// FA_* bits of the entry last found.
int entry_attrib(const find_entry *entry);
// Size in bytes of the entry last found, 0 for a directory.  A size the
// system cannot tell comes back larger than any limit.
long long entry_size(find_entry *entry);
// 0 with the current directory in buf ("A:\" or "/" at a root, no trailing
// separator elsewhere); nonzero, buf untouched, when size bytes cannot hold it.
int current_dir(char *buf, int size);
// 0 when the directory a search of pattern (a path and "*.*", as the
// search spells it) looks in can be read, entries or none; nonzero when it
// cannot (no such directory, no directory, not to be read), the reason
// kept for report_file_error.
int check_dir(const char *pattern);

// Runs search(path), the walk, and returns what it returns.  Where a key
// can stop the walk (a terminal, a pipe), a key that comes while the walk
// waits in a call the system is slow to answer (a file server that does
// not reply) stops it at once: the walk is left in that call, never to go
// on, and the result is nonzero, as for any stop.  Elsewhere it is a call.
int run_search(int (*search)(const char *path), const char *path);

// How paths and options are spelled on this platform.
struct path_rules {
    char separator;     // between the names of a path
    // true for a byte that begins a double-byte character of the paths' code
    // page, whose trail byte may be 5Ch; null where paths have no such
    // characters.
    bool (*lead_byte)(unsigned char c);
    bool fold_mdx_case; // names keep the case they were written in
    bool slash_options; // "/" begins an option as "-" does: no path begins with it
    bool long_options;  // --help and --version, as the system's own tools take them
};
extern path_rules platform_paths;

// ---- Console --------------------------------------------------------------

// Formatted output on standard output: "%s", "%u" and "%*s".  The format's
// own text is a program text and is shown in the console's codeset; what
// %s inserts is a name or a path, shown as the console shows names.
// Written once for every platform (console.cpp, over console.h).
void print(const char *fmt, ...);
// print, for a question: where standard output is not the terminal (the
// console) the keys come from, the text is shown there as well, so the
// user sees what the answer is waited for.
void ask(const char *fmt, ...);

// The status line "%*s\r" lead "%s\r" stays on the console's row: its
// blanks are status_width() wide, and the path behind the lead is the one
// status_path() gives.  The total "%*s" text follows total_width() blanks.
enum { STATUS_WIDTH = 79 }; // the blanks on a row of 80 columns, one short of it
// Blanks that wipe the status row: one fewer than the row's columns, so
// the cursor never reaches its end; STATUS_WIDTH on a row of 80 columns or
// more, and where standard output is no console.  Asked for each line, so a
// window that changed its size is met at the next one.
int status_width();
// Blanks before the total, which wipe the status row: status_width(), or
// on a Windows console the whole row, after which the console starts the
// total at the left edge of the next row whatever its width.
int total_width();
// path as a status line of width columns shows it behind lead (the program
// text before the path, as the source spells it): path itself where both
// fit, else the end of path behind "…", cut on whole characters; null
// where not even lead fits, and no status line is shown.  What it returns
// lasts until the next call.
const char *status_path(int width, const char *lead, const char *path);

// ---- Keyboard -------------------------------------------------------------

enum { KEY_END = -1 }; // standard input has ended: no key will ever come

// The next key (0 to 255), without waiting for Enter, echoed; KEY_END at
// the end of input.
int read_key_echo();
// Nonzero when a key is waiting; the key stays waiting.
int key_waiting();
// Takes one waiting key, if there is one, and returns at once either way.
void read_key_nowait();

enum { LINE_END = -1, LINE_TOO_LONG = -2 };
// Reads one line into buf (size bytes, terminator included), without its
// line end.  The length of the line, LINE_TOO_LONG when it did not fit (the
// rest of the line is read and thrown away), LINE_END when the input ends
// before a line end.  A line that no file name of the platform can hold
// reads as empty (POSIX: one with a NUL or another control character).
int read_line(char *buf, int size);

// ---- The list file --------------------------------------------------------

// Looks name up as the list's name: nonzero when an entry of that name
// exists, of any kind (a file, a directory, a device, a dangling link).
// What it found is what the next list_open of name opens: where the name
// names another object by then, or something where it named nothing, that
// open fails (report_error tells why).  POSIX and Windows look the name
// itself up; DOS and the fake search for it, so wildcards in it match.
int list_look_up(const char *name);

struct list_stream;
// mode "w" creates or truncates, "a" creates or appends.  Null on failure.
list_stream *list_open(const char *name, const char *mode);
// Writes text, each line feed as CR LF.  0 on success, nonzero on failure.
int list_write(list_stream *stream, const char *text);
// 0 when every line reached the file, nonzero otherwise.  The file never
// ends in part of a line.  Where the platform keeps other writers out (a
// lock, a share mode), it keeps them out until the process ends, so what a
// delete offer acts on is the file as this run left it.
int list_close(list_stream *stream);
// Nonzero when the closed list may be offered for deletion: name itself, no
// link followed, is the regular file the list was written to, and deleting
// it loses nothing but that list.  Never for a link, a device (in any
// spelling), a pipe, a socket or a directory.  What it found is what
// list_delete deletes.
int list_deletable(list_stream *stream, const char *name);

enum { DELETE_FAILED = 1, DELETE_REFUSED = 2 };
// Deletes name, the list list_deletable found: 0 when deleted;
// DELETE_REFUSED, nothing deleted, when name no longer names the file this
// run wrote or that file is no longer empty (report_error tells which);
// DELETE_FAILED when the system refused.
int list_delete(list_stream *stream, const char *name);

// prefix, ": ", the system's text for the last failure and a line feed, on
// the error stream.
void report_error(const char *prefix);
// "Error: ", name as the console shows names, ": ", the system's text for
// the last failure and a line feed, on the error stream.
void report_file_error(const char *name);
// Ends the process with status, leaving the console as it was found.
[[noreturn]] void exit_process(int status);

// Implemented by the program (app/main.cpp): runs it and ends the process.
[[noreturn]] void keplu_main(int argc, char **argv);

#endif
