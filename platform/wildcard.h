// DOS search rules, for the platforms whose systems do not follow them.
#ifndef KEPLU_WILDCARD_H
#define KEPLU_WILDCARD_H

#include "platform.h"

// True when name matches a DOS wildcard pattern: "?" is one character, "*"
// any run of them, and a pattern ending in ".*" also matches names without
// a dot, so "*.*" matches every name.  Case-sensitive.
bool match_wildcard(const char *pattern, const char *name);

// true when a search whose mask is mask gives an entry of attributes
// attrib: as DOS does, hidden, system and directory entries only when the
// mask asks for them.
inline bool mask_admits(int mask, int attrib)
{
    return (attrib & ~mask & (FA_HIDDEN | FA_SYSTEM | FA_DIREC)) == 0;
}

#endif
