// The list builder's limits, settings and stages, shared by app/ and search/.
#ifndef KEPLU_KEPLU_H
#define KEPLU_KEPLU_H

#include "../platform/platform.h"

// ---- Limits ---------------------------------------------------------------

enum {
    PATH_BUF = 80,        // a path buffer: 79 characters and a terminator
    MAX_LIST_PATH = 78,   // a list line is shorter than this: readers rely on it
    STATUS_WIDTH = 79,    // blanks that wipe the status line, one short of a row
    KEY_FLUSH_READS = 17, // reads that empty the key buffer, with a spare
    NO_DESCENT = 0x0001,  // opt_flags: search the starting directory only
};
#define DEFAULT_LIST_NAME "KEPLU.KPL"
#define DEFAULT_MAX_SIZE 65536 // bytes

// ---- Settings and state of the run (defined in app/main.cpp) --------------

extern char list_name[PATH_BUF];   // the list file
extern char search_path[PATH_BUF]; // where the search starts
extern int max_size;               // largest listed file, in bytes
extern unsigned opt_flags;         // NO_DESCENT
extern list_stream *list_fp;       // the open list file
extern unsigned found_count;       // lines written so far

// ---- Stages ---------------------------------------------------------------

// app/options.cpp: applies argv[1..argc-1] to the settings; a word it
// rejects ends the process through usage().
void get_options(int argc, char **argv);
[[noreturn]] void usage();

// app/main.cpp: the list file cannot take more: report it, status 1.
[[noreturn]] void fail_list_write();

#endif
