// The tree of what read-ahead knows ahead of the walk (ahead_tree.cpp):
// which entries of a listing the walk will enter or ask the size of.
// No threads and no system calls: the engine (posix_readahead.cpp) runs
// it under its lock.
#ifndef KEPLU_AHEAD_TREE_H
#define KEPLU_AHEAD_TREE_H

// The length of the path the walk gives the entry name of the directory at
// dir (dir_len bytes): a separator between, unless dir ends in one (the
// root).
int child_path_length(const char *dir, int dir_len, const char *name);
// The guess, by the walk's own rules (walk_rules.h): true when the walk,
// in the directory at dir, will enter its entry name of attributes attrib.
bool ahead_will_enter(const char *dir, int dir_len, const char *name, int attrib);
// True when the walk may ask the size of the file name: read-ahead fetches
// it with the listing.
bool ahead_may_be_listed(const char *name);

#endif
