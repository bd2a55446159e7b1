// The run's limits and settings: set by app/ before the search, read by the
// search (and found_count written by it).  The variables are the program's
// globals, defined with the entry routine in app/main.cpp.
#ifndef KEPLU_SETTINGS_H
#define KEPLU_SETTINGS_H

#include "../platform/walk_rules.h" // PATH_BUF, MAX_LIST_PATH and the walk's rules

// ---- Limits ---------------------------------------------------------------

enum {
    KEY_FLUSH_READS = 17, // reads that empty the key buffer, with a spare
    NO_DESCENT = 0x0001,  // opt_flags: search the starting directory only
};
#define DEFAULT_LIST_NAME "KEPLU.KPL"
#define DEFAULT_MAX_SIZE 65536 // bytes

// ---- Settings and state of the run ----------------------------------------

extern char list_name[PATH_BUF];   // the list file
extern char search_path[PATH_BUF]; // where the search starts
extern int max_size;               // largest listed file, in bytes
extern unsigned opt_flags;         // NO_DESCENT
extern list_stream *list_fp;       // the open list file
extern unsigned found_count;       // lines written so far

#endif
