// The tree that the DOS and the Windows programs both search with their
// limits: files at, over and under the size limit, an empty one, a text
// file, a subdirectory, and a chain of directories deep enough for lines
// of 77 characters (listed) and 78 (not).
#ifndef KEPLU_TEST_LIMITS_TREE_H
#define KEPLU_TEST_LIMITS_TREE_H

#include "files.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>

// What each search of the tree lists, as paths on the system searched.
struct limits_tree {
    std::set<std::string> top;       // MUSIC alone (-a)
    std::set<std::string> all;       // MUSIC and everything below it
    std::set<std::string> within_1k; // all, with -s1
    std::set<std::string> empty;     // all, with -s0
};

// Makes MUSIC under root; music is the path the program is given for it
// (C:\MUSIC in DOSBox, a Z: path under wine), for the lengths of the lines.
inline limits_tree make_limits_tree(const std::string &root, const std::string &music)
{
    auto dir = [&](const std::string &path) { mkdir((root + "/" + path).c_str(), 0755); };
    auto file = [&](const std::string &path, size_t size) {
        write_file(root + "/" + path, std::string(size, 'm'));
    };
    dir("MUSIC");
    file("MUSIC/AT.MDX", 65536);
    file("MUSIC/OVER.MDX", 65537);
    file("MUSIC/SMALL.MDX", 1024);
    file("MUSIC/EMPTY.MDX", 0);
    file("MUSIC/SONG.TXT", 10);
    dir("MUSIC/SUB");
    file("MUSIC/SUB/IN.MDX", 10);
    // Names of up to 8 characters, to 67 characters in all: with
    // "\ABCDE.MDX" a line of 77, with "\ABCDEF.MDX" one of 78.
    std::string deep = "MUSIC/DEEP", deep_path = music + "\\DEEP";
    dir(deep);
    for (int left = 67 - (int)deep_path.size(); left > 1;) {
        int n = std::min(8, left - 1);
        if (left - (n + 1) == 1)
            n--; // a single character left over could never be a "\" and a name
        std::string name(n, 'D');
        dir(deep += "/" + name);
        deep_path += "\\" + name;
        left -= n + 1;
    }
    file(deep + "/ABCDE.MDX", 1);
    file(deep + "/ABCDEF.MDX", 1);

    limits_tree t;
    t.top = {music + "\\AT.MDX", music + "\\SMALL.MDX", music + "\\EMPTY.MDX"};
    t.all = t.top;
    t.all.insert(music + "\\SUB\\IN.MDX");
    t.all.insert(deep_path + "\\ABCDE.MDX");
    t.within_1k = t.all;
    t.within_1k.erase(music + "\\AT.MDX");
    t.empty = {music + "\\EMPTY.MDX"};
    return t;
}

#endif
