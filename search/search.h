// The directory search and the lines it writes to the list file.
#ifndef KEPLU_SEARCH_H
#define KEPLU_SEARCH_H

#include "../platform/walk_rules.h" // is_mdx_name and the other rules of the walk

// Searches path and, unless NO_DESCENT is set, the directories below it,
// depth first, writing each selected MDX file as a line of list_fp.
// Nonzero when the search of path ended: its entries ran out, or a key was
// waiting (the key is left there for the caller to discard).
int search_dir(const char *path);

// 0 when the search of path can read its directory (whatever it holds),
// nonzero when it cannot: the reason is kept for report_file_error.
int check_start(const char *path);

// buf := path, the separator unless path already ends in one, then name;
// name alone when path is empty.  0 when it fit in PATH_BUF bytes,
// nonzero (buf unusable) when it did not.
int join_path(char *buf, const char *path, const char *name);

// True when path ends in the separator, read as whole characters where
// paths are Shift-JIS, so the trail byte 5Ch of a character such as 表 is
// not taken for one.
bool ends_in_separator(const char *path);

// The list file cannot take more: its name and the system's reason, then
// status 1.
[[noreturn]] void fail_list_write();

#endif
