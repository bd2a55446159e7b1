// The DOS wildcard matcher, without the C library.
#include "wildcard.h"
#include "text.h"

// Matches s against p up to p_end: a "*" is retried from one character
// further each time what follows it fails, so no match takes more than
// quadratic time.
static bool glob_match(const char *p, const char *p_end, const char *s)
{
    const char *star = nullptr; // just after the last "*" seen, to retry from
    const char *retry = nullptr;
    while (*s) {
        if (p < p_end && *p == '*') {
            star = ++p;
            retry = s;
        } else if (p < p_end && (*p == '?' || *p == *s)) {
            p++;
            s++;
        } else if (star) {
            p = star;
            s = ++retry;
        } else {
            return false;
        }
    }
    while (p < p_end && *p == '*')
        p++;
    return p == p_end;
}

static bool has_dot(const char *name)
{
    for (; *name; name++)
        if (*name == '.')
            return true;
    return false;
}

bool match_wildcard(const char *pattern, const char *name)
{
    int n = text_length(pattern);
    if (glob_match(pattern, pattern + n, name))
        return true;
    // DOS lets "NAME.*" match a name that has no extension at all.
    return n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' && !has_dot(name) &&
           glob_match(pattern, pattern + n - 2, name);
}
