// Regular trees for the tests whose search must last long enough for a
// key, a signal or a second process to arrive during it, and the big ones
// built once for a whole test run.
#ifndef KEPLU_TEST_TREES_H
#define KEPLU_TEST_TREES_H

#include "files.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Under root: dirs directories d0, d1..., each with subdirs directories e0,
// e1..., each holding files MDX files of 1 byte (s.mdx, s1.mdx, ...) and
// empties empty directories f0, f1...  A search of it shows dirs * (1 +
// subdirs * (1 + empties)) + 1 status lines and lists dirs * subdirs *
// files files.  false when something could not be made.
inline bool make_grid(const std::string &root, int dirs, int subdirs, int files, int empties = 0)
{
    bool ok = mkdir(root.c_str(), 0755) == 0;
    for (int i = 0; i < dirs; i++) {
        std::string a = root + "/d" + std::to_string(i);
        ok &= mkdir(a.c_str(), 0755) == 0;
        for (int j = 0; j < subdirs; j++) {
            std::string b = a + "/e" + std::to_string(j);
            ok &= mkdir(b.c_str(), 0755) == 0;
            for (int k = 0; k < files; k++)
                ok &= make_file(b + "/s" + (k ? std::to_string(k) : "") + ".mdx", 1);
            for (int k = 0; k < empties; k++)
                ok &= mkdir((b + "/f" + std::to_string(k)).c_str(), 0755) == 0;
        }
    }
    return ok;
}

// The shape of a grid, and the grids the terminal tests share.
struct grid {
    int dirs, subdirs, files, empties;
};
inline constexpr grid big_grid{40, 100, 1, 5};  // still searching when a key comes
inline constexpr grid small_grid{10, 40, 1, 5}; // long enough for a resize or two
inline constexpr grid shared_grids[] = {big_grid, small_grid};

// The shared trees live in /tmp/keplu-UID, kept from run to run: the
// tests of a run are processes of their own, one a test, and a tree of
// tens of thousands of directories takes far longer to remove than to
// search on a disk that discards what is deleted.  ctest makes them first
// (make_trees, a fixture); a test binary run on its own makes them on
// first use.  The path is short, so a status line shows it whole in 45
// columns.  Tests search these trees and never change them.
inline std::string shared_grid_path(const grid &g)
{
    return "/tmp/keplu-" + std::to_string(getuid()) + "/" + std::to_string(g.dirs) + "x" +
           std::to_string(g.subdirs) + "x" + std::to_string(g.files) + "x" +
           std::to_string(g.empties);
}

// The shared tree of that shape: built in a folder of its own, then
// renamed into place, so no test ever sees half a tree.  "" when it cannot
// be made, or when the folder is not this user's alone.
inline std::string shared_grid(const grid &g)
{
    std::string path = shared_grid_path(g);
    std::string top = path.substr(0, path.rfind('/'));
    mkdir(top.c_str(), 0755);
    struct stat st;
    if (lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 022))
        return "";
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return path;
    std::string part = path + ".part-" + std::to_string(getpid());
    bool made = make_grid(part, g.dirs, g.subdirs, g.files, g.empties);
    if (!made || rename(part.c_str(), path.c_str()) != 0) // or another process was first
        std::system(("rm -rf '" + part + "'").c_str());
    return stat(path.c_str(), &st) == 0 ? path : "";
}

#endif
