// The depth-first directory search and the writing of list lines.
#include "search.h"
#include "settings.h"

bool ends_in_separator(const char *path)
{
    int n = text_length(path);
    if (n == 0)
        return false;
    if (!platform_paths.lead_byte)
        return path[n - 1] == platform_paths.separator;
    // Walk whole characters from the start: only there is it known which
    // bytes are lead bytes and which are the trail bytes they take along.
    bool last_is_separator = false;
    for (int i = 0; i < n; i++) {
        if (platform_paths.lead_byte((unsigned char)path[i]) && i + 1 < n) {
            last_is_separator = false;
            i++;
        } else {
            last_is_separator = path[i] == platform_paths.separator;
        }
    }
    return last_is_separator;
}

int join_path(char *buf, const char *path, const char *name)
{
    int n = 0;
    for (const char *p = path; *p; p++) {
        if (n >= PATH_BUF - 1)
            return 1;
        buf[n++] = *p;
    }
    if (n > 0 && !ends_in_separator(path)) {
        if (n >= PATH_BUF - 1)
            return 1;
        buf[n++] = platform_paths.separator;
    }
    for (const char *p = name; *p; p++) {
        if (n >= PATH_BUF - 1)
            return 1;
        buf[n++] = *p;
    }
    buf[n] = '\0';
    return 0;
}

void fail_list_write()
{
    report_file_error(list_name);
    exit_process(1);
}

// A control character (a line feed, say) would split the list into false
// lines, so a path holding one is never written.
static bool has_control_char(const char *text)
{
    for (; *text; text++)
        if ((unsigned char)*text < 0x20 || *text == 0x7F)
            return true;
    return false;
}

static bool should_descend(const find_entry *entry)
{
    return !(opt_flags & NO_DESCENT) && enters_entry(entry_name(entry), entry_attrib(entry));
}

// Writes path/name as a list line when it is an MDX file within the limit.
// line is the caller's buffer of PATH_BUF bytes.
static void select_entry(char *line, const char *path, find_entry *entry)
{
    const char *name = entry_name(entry);
    if (!is_mdx_name(name) || entry_size(entry) > max_size)
        return;
    if (join_path(line, path, name))
        return;
    int n = text_length(line);
    if (n >= MAX_LIST_PATH || has_control_char(line))
        return;
    line[n] = '\n';
    line[n + 1] = '\0';
    if (list_write(list_fp, line))
        fail_list_write();
    found_count++;
}

// pattern := path with "*.*" behind its separator.  0 when it fit.
static int make_pattern(char *pattern, const char *path)
{
    return join_path(pattern, path, "*.*");
}

int check_start(const char *path)
{
    char pattern[PATH_BUF];
    // A path too long for a pattern gives no entries, and no line either.
    return make_pattern(pattern, path) ? 0 : check_dir(pattern);
}

// The word that leads the status line, before the directory being searched.
#define SEARCHING "検索中…"

// One line per directory, over the last: blanks wipe the row, then the
// word and the path from its start.  A row too narrow for the word shows
// none: a line that wraps would scroll the screen at every directory.
static void show_status(const char *path)
{
    int width = status_width();
    const char *shown = status_path(width, SEARCHING, path);
    if (shown)
        print("%*s\r" SEARCHING "%s\r", width, "", shown);
}

int search_dir(const char *path)
{
    char pattern[PATH_BUF]; // the search pattern, then each line to write
    char subdir[PATH_BUF];
    find_entry entry;

    show_status(path);
    if (make_pattern(pattern, path))
        return 1; // a path too long for a pattern has no entries to give
    int rc = find_first(pattern, ATTR_ALL, &entry);
    while (rc == 0) {
        if (key_waiting()) {
            rc = 1;
            break;
        }
        if (should_descend(&entry) && !join_path(subdir, path, entry_name(&entry)) &&
            could_hold_a_line(text_length(subdir)))
            search_dir(subdir);
        select_entry(pattern, path, &entry);
        rc = find_next(&entry);
    }
    find_close(&entry);
    return rc;
}
