// DOS wildcards, for the platforms whose systems do not match them.
#ifndef KEPLU_WILDCARD_H
#define KEPLU_WILDCARD_H

// True when name matches a DOS wildcard pattern: "?" is one character, "*"
// any run of them, and a pattern ending in ".*" also matches names without
// a dot, so "*.*" matches every name.  Case-sensitive.
bool match_wildcard(const char *pattern, const char *name);

#endif
