// Reading ahead for the POSIX directory search (posix_dir.cpp): worker
// threads open and read the directories the walk will enter next and stat
// the names it may list, while the walk still takes every entry in the
// order a search of one directory at a time gives.  See posix_readahead.cpp.
//
// Only searches of every entry ("*.*", all attributes) are read ahead, and
// only once the walk has entered a subdirectory and run long enough, or
// met slow enough calls, for threads to pay.  Each hook is called by the
// directory search on the thread that runs the program.  Read-ahead holds
// descriptors as posix_reader.h's budget asks: after the walk's searches.
#ifndef KEPLU_POSIX_READAHEAD_H
#define KEPLU_POSIX_READAHEAD_H

#include "posix_reader.h"

enum {
    AHEAD_NO = -1,    // the search reads the directory itself
    AHEAD_EMPTY = -2, // the directory gives no entries
};

// A search of the walk that reads its directory itself (all entries, its
// first taken), as the directory search shows it to ahead_first.
struct open_search {
    const char *path;         // its directory
    const dir_reader *reader; // where it reads
    // -1; read-ahead's handle once ahead_first took the search over: its
    // entries then come from ahead_next, read-ahead holds a copy of reader,
    // and the search forgets its own (forget_reader).
    int handle;
};

// A search of every entry of dir begins, open being the searches of the
// walk in progress that read their directories themselves, outermost
// first.  Should read-ahead start here, it takes over those of them that
// nest (whatever it answers, it says which in their handles).  A handle
// (0 or more) when read-ahead serves this search: its entries come from
// ahead_next, the first one too.  AHEAD_EMPTY when the directory gives
// none: *error is the errno of the failed open, 0 when a key came while
// its listing was awaited (the walk stops there, as it would have before
// the first entry).  AHEAD_NO when the search reads it itself; it calls
// ahead_opened once it has.
int ahead_first(const char *dir, open_search *open, int count, int *error);
// True while read-ahead may yet start and take searches over: it has not
// started, and nothing rules it out for this run.  Where it is false,
// ahead_first needs no searches shown.
bool ahead_may_start();
// A search that reads its directory itself has opened it and taken its
// first entry: what that took tells whether read-ahead would pay.
void ahead_opened();
// The next entry of a search read-ahead serves: its name (valid until the
// next call), attributes and size (-1 when not known).  false at the end,
// also when a key came while the rest was awaited.
bool ahead_next(int handle, const char **name, int *attrib, long long *size);
// The search ends, whichever kind it was; *handle is -1 afterwards.
void ahead_close(int *handle);

#endif
