// What the POSIX layer offers beyond platform.h: its start-up, and the
// wildcard matcher its directory search uses (tested on its own).
#ifndef KEPLU_POSIX_H
#define KEPLU_POSIX_H

// Sets up the console and the keyboard; called once, before keplu_main.
void posix_start();

// True when name matches a DOS wildcard pattern: "?" is one character, "*"
// any run of them, and a pattern ending in ".*" also matches names without
// a dot, so "*.*" matches every name.  Case-sensitive.
bool match_wildcard(const char *pattern, const char *name);

#endif
