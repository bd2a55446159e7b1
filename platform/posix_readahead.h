// Reading ahead for the POSIX directory search (posix_dir.cpp): worker
// threads open and read the directories the walk will enter next and stat
// the names it may list, while the walk still takes every entry in the
// order a search of one directory at a time gives.  See posix_readahead.cpp.
//
// Only searches of every entry ("*.*", all attributes) are read ahead, and
// only once the walk has entered a subdirectory and run long enough, or
// met slow enough calls, for threads to pay.  Each hook is called by the
// directory search on the thread that runs the program.
#ifndef KEPLU_POSIX_READAHEAD_H
#define KEPLU_POSIX_READAHEAD_H

#include "posix_dir.h"

enum {
    AHEAD_NO = -1,    // the search reads the directory itself
    AHEAD_EMPTY = -2, // the directory gives no entries
};

// A search of every entry of dir begins.  A handle (0 or more) when read-ahead
// serves it: its entries come from ahead_next, the first one too.
// AHEAD_EMPTY when the directory gives none: *error is the errno of the
// failed open, 0 when a key came while its listing was awaited (the walk
// stops there, as it would have before the first entry).  AHEAD_NO when the
// search reads it itself; it calls ahead_opened once it has.
int ahead_first(const char *dir, int *error);
// A search that reads its directory itself has opened it into reader and
// taken its first entry.  handle is the search's own handle field: should
// read-ahead take the search over later, it sets it and takes what is left
// of reader (leaving reader->fd at -1).
void ahead_opened(int *handle, const char *dir, dir_reader *reader);
// The next entry of a search read-ahead serves: its name (valid until the
// next call), attributes and size (-1 when not known).  false at the end,
// also when a key came while the rest was awaited.
bool ahead_next(int handle, const char **name, int *attrib, long long *size);
// The search ends, whichever kind it was; *handle is -1 afterwards.
void ahead_close(int *handle);
// The walk is short of descriptors: read-ahead closes the directories it
// holds open that the walk is not in, and opens no more.  true when it
// closed one.
bool ahead_give_back();

#endif
