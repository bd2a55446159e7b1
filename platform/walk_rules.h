// What the walk decides, said once: the limits of its paths and of its
// searches in progress, and the rules by which it enters a directory and
// asks a file's size.  The search (search/) decides with these; a platform
// that works ahead of the walk (POSIX read-ahead) guesses with the same
// ones, so its guess cannot drift from the decision; the platforms that
// keep the searches in progress size their tables by them.
//
// Freestanding, like the core: it needs nothing but platform.h.
#ifndef KEPLU_WALK_RULES_H
#define KEPLU_WALK_RULES_H

#include "platform.h"

enum {
    PATH_BUF = 80,      // a path buffer: 79 characters and a terminator
    MAX_LIST_PATH = 78, // a list line is shorter than this: readers rely on it
    // The longest path of a directory the walk enters: the shortest line it
    // can give is its path, a separator and ".MDX".
    DEEPEST_ENTERED = MAX_LIST_PATH - 1 - 1 - 4,
    // Searches in progress at once: the start's and one a level below it,
    // each level at least a separator and a character longer.
    SEARCH_DEPTH = 1 + DEEPEST_ENTERED / 2,
    SEARCH_SLOTS = 48, // what a platform keeps for searches in progress
};
static_assert(SEARCH_SLOTS >= SEARCH_DEPTH, "every search of a walk has a slot");

// "." and "..": a directory's own entries.
inline bool is_dot_name(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// True when the walk enters an entry name of attributes attrib (where it
// descends at all): only a plain directory, since read-only, hidden,
// system and archived ones are passed over, and "." and ".." would never
// let the walk end.
inline bool enters_entry(const char *name, int attrib)
{
    return attrib == FA_DIREC && !is_dot_name(name);
}

// True when a directory whose path has length characters could hold a
// line: below a deeper one, entering would only cost time and stack.
inline bool could_hold_a_line(int length)
{
    return length <= DEEPEST_ENTERED;
}

// True when name (n characters) ends in ".MDX" (in any case where the
// platform keeps names as they were written) and has at least four
// characters: the names whose sizes the walk asks for.
inline bool is_mdx_name(const char *name, int n)
{
    static const char suffix[] = ".MDX";
    if (n < 4)
        return false;
    const char *tail = name + n - 4;
    for (int i = 0; i < 4; i++) {
        int c = (unsigned char)tail[i];
        if (platform_paths.fold_mdx_case)
            c = upper_key(c);
        if (c != suffix[i])
            return false;
    }
    return true;
}
inline bool is_mdx_name(const char *name)
{
    return is_mdx_name(name, text_length(name));
}

#endif
