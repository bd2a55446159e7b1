// Read-ahead's tree of what is known ahead of the walk: its guess of what
// the walk will enter and ask the size of, held against the core's own
// walk on the scripted system.
#include "../platform/ahead_tree.h"
#include "../platform/fake.h"
#include "../platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- The guess against the walk ---------------------------------------------

struct named {
    std::string name;
    int attrib;
};

// The entries every directory of the tree holds: files whose names end in
// .mdx or nearly, and directories of every kind the walk meets.
const named files[] = {
    {"a.mdx", FA_ARCH}, {"B.MDX", FA_ARCH}, {"c.MdX", 0},     {".mdx", FA_HIDDEN},
    {"mdx", 0},         {".MD", FA_HIDDEN}, {"x.mdxx", 0},    {"y.md", 0},
    {"zmdx", 0},        {"s.mdx.txt", 0},   {"t.MDX", FA_RDONLY},
};
const named dirs[] = {
    {"PLAIN", FA_DIREC},           {"HID", FA_DIREC | FA_HIDDEN}, {"RO", FA_DIREC | FA_RDONLY},
    {"SYS", FA_DIREC | FA_SYSTEM}, {"ARC", FA_DIREC | FA_ARCH},   {".dot", FA_DIREC | FA_HIDDEN},
    {"d.mdx", FA_DIREC},
};

struct guess_tree {
    std::map<std::string, std::vector<named>> children; // of each directory
    void add(const std::string &dir, const named &entry)
    {
        std::string path = dir + (dir.back() == '/' ? "" : "/") + entry.name;
        if (entry.attrib & FA_DIREC)
            fake::add_dir(path, entry.attrib);
        else
            fake::add_file(path, 100, entry.attrib);
        children[dir].push_back(entry);
    }
    void fill(const std::string &dir)
    {
        for (const named &f : files)
            add(dir, f);
        for (const named &d : dirs)
            add(dir, d);
    }
};

TEST(ReadAheadGuess, EntersAndSizesWhatTheWalkDoes)
{
    fake::reset();
    platform_paths = {'/', nullptr, true, false, true};
    guess_tree t;
    t.fill("A:/");
    t.fill("A:/PLAIN");
    t.fill("A:/PLAIN/PLAIN");
    // Directories whose paths are 70 to 73 characters long, each with
    // subdirectories one and two characters longer than a separator: the
    // walk enters none deeper than a line could come from.
    for (int length = 70; length <= 73; length++) {
        std::string dir = "A:/PLAIN/" + std::string((size_t)length - 9, 'L');
        t.add("A:/PLAIN", {dir.substr(9), FA_DIREC});
        t.fill(dir);
        t.add(dir, {"e", FA_DIREC});
        t.add(dir, {"ee", FA_DIREC});
    }
    ASSERT_EQ(fake::run({"-pA:/", "-fA:/PLAIN/L.KPL"}), 0) << fake::console();

    int entered = 0, passed = 0, sized = 0, unsized = 0;
    for (const auto &[dir, entries] : t.children) {
        if (!contains(fake::searched(), dir == "A:/" ? "A:" : dir))
            continue;
        for (const named &e : entries) {
            std::string path = dir + (dir.back() == '/' ? "" : "/") + e.name;
            if (e.attrib & FA_DIREC) {
                bool walk = contains(fake::searched(), path);
                EXPECT_EQ(ahead_will_enter(dir.c_str(), (int)dir.size(), e.name.c_str(), e.attrib),
                          walk)
                    << path << " (" << path.size() << " characters)";
                (walk ? entered : passed)++;
            } else {
                bool walk = contains(fake::sized(), path);
                EXPECT_EQ(ahead_may_be_listed(e.name.c_str()), walk) << path;
                (walk ? sized : unsized)++;
            }
        }
    }
    // Both answers of each question came up.
    EXPECT_GT(entered, 5);
    EXPECT_GT(passed, 20);
    EXPECT_GT(sized, 20);
    EXPECT_GT(unsized, 20);
}

} // namespace
