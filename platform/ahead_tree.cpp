// The tree of what read-ahead knows ahead of the walk: see ahead_tree.h.
#include "ahead_tree.h"
#include "walk_rules.h"

int child_path_length(const char *dir, int dir_len, const char *name)
{
    bool separator = dir_len > 0 && dir[dir_len - 1] != platform_paths.separator;
    return dir_len + (separator ? 1 : 0) + text_length(name);
}

bool ahead_will_enter(const char *dir, int dir_len, const char *name, int attrib)
{
    return enters_entry(name, attrib) && could_hold_a_line(child_path_length(dir, dir_len, name));
}

bool ahead_may_be_listed(const char *name)
{
    return is_mdx_name(name);
}
