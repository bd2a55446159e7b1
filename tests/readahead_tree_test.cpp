// Read-ahead's tree of what is known ahead of the walk: its guess of what
// the walk will enter and ask the size of, held against the core's own
// walk on the scripted system.
#include "../platform/ahead_policy.h"
#include "../platform/ahead_tree.h"
#include "../platform/fake.h"
#include "../platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class T> bool contains(const std::vector<T> &list, const typename std::vector<T>::value_type &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---- The tree ----------------------------------------------------------------

class ReadAheadTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform_paths = {'/', nullptr, true, false, true};
        reset_tree();
    }
    // A node for path below parent (NONE: a root), in the tree, in state.
    int add(int parent, const std::string &path, unsigned char state = WAITING, bool window = true)
    {
        int n = take_node(window, parent, path.c_str(), (int)path.size());
        EXPECT_NE(n, NONE) << path;
        if (n == NONE)
            return NONE;
        if (parent != NONE)
            append_child(parent, n);
        nodes[n].state.store(state);
        if (parent != NONE && nodes[parent].cursor == NONE)
            nodes[parent].cursor = n;
        return n;
    }
    void enter_node(int n)
    {
        nodes[n].entered = true;
        enter(n);
    }
    // Claims parts as workers do, each left WORKING, until none is left:
    // the paths in the order claimed.
    std::vector<std::string> claim_all(bool (*busy)(const node &) = nullptr)
    {
        std::vector<std::string> order;
        for (int w; (w = nearest_work(busy)) != NONE;) {
            order.push_back(nodes[w].path);
            nodes[w].state.store(WORKING);
        }
        return order;
    }
    // Publishes w's last part: done, with these subdirectories found in it.
    void publish(int w, const std::vector<std::string> &children)
    {
        for (const std::string &c : children)
            add(w, std::string(nodes[w].path) + "/" + c);
        nodes[w].state.store(DONE);
        reopen_cursors(w);
    }
};

using paths = std::vector<std::string>;

TEST_F(ReadAheadTree, ClaimsInWalkOrder)
{
    // The walk is in r (more of its listing to read) and in its first
    // subdirectory b, whose listing is read in part.
    int r = add(NONE, "r", PARKED, false);
    enter_node(r);
    int b = add(r, "r/b", PARKED, false);
    int c = add(r, "r/c");
    add(r, "r/d");
    enter_node(b);
    int b1 = add(b, "r/b/1");
    add(b, "r/b/2");
    // The innermost directory's subdirectories, then the rest of its own
    // listing, then the same a level up.
    EXPECT_EQ(claim_all(), (paths{"r/b/1", "r/b/2", "r/b", "r/c", "r/d", "r"}));
    // Each subdirectory's subtree before its next sibling: once published,
    // what b/1 and c hold comes in walk order, whichever was read first.
    publish(c, {"z"});
    publish(b1, {"x", "y"});
    EXPECT_EQ(claim_all(), (paths{"r/b/1/x", "r/b/1/y", "r/c/z"}));
    // Every cursor has run out: a part found three levels down still
    // reopens each of them on its way up, and one found beside it after
    // stops where a cursor already stands before it.
    int x = nodes[b1].first_child;
    publish(x, {"p"});
    publish(nodes[x].next, {"q"});
    EXPECT_EQ(claim_all(), (paths{"r/b/1/x/p", "r/b/1/y/q"}));
}

// The directories whose subdirectories a claim leaves for later.
std::vector<int> busy_nodes;
bool is_busy(const node &n)
{
    return contains(busy_nodes, (int)(&n - nodes));
}

TEST_F(ReadAheadTree, ABusyDirectorysSubdirectoriesWaitAndAreNotLost)
{
    int r = add(NONE, "r", DONE, false);
    enter_node(r);
    int a = add(r, "r/a", DONE);
    add(a, "r/a/1");
    add(a, "r/a/2");
    int b = add(r, "r/b", DONE);
    add(b, "r/b/1");
    add(r, "r/c");
    // Claims pass over a's subdirectories, and tell that they did.
    busy_nodes = {a};
    EXPECT_EQ(claim_all(is_busy), (paths{"r/b/1", "r/c"}));
    bool held = false;
    EXPECT_EQ(nearest_work(is_busy, &held), NONE);
    EXPECT_TRUE(held);
    // Passed over, not passed: once a is not busy they come, in order, and
    // then nothing is held any more.
    busy_nodes.clear();
    EXPECT_EQ(claim_all(is_busy), (paths{"r/a/1", "r/a/2"}));
    EXPECT_EQ(nearest_work(is_busy, &held), NONE);
    EXPECT_FALSE(held);
}

TEST_F(ReadAheadTree, ClaimsSkipWhatTheWalkReadsItselfAndWhatIsDropped)
{
    int r = add(NONE, "r", DONE, false);
    enter_node(r);
    int a = add(r, "r/a");
    int b = add(r, "r/b");
    add(r, "r/c");
    nodes[a].main_only = true; // no descriptor for a worker: the walk opens it
    drop_subtree(b);
    EXPECT_EQ(claim_all(), (paths{"r/c"}));
    EXPECT_EQ(tree.nodes_used, 3); // r, a and c: b went back to the pool
}

TEST_F(ReadAheadTree, ADroppedNodeBeingReadIsMarkedNotFreed)
{
    int r = add(NONE, "r", DONE, false);
    enter_node(r);
    int a = add(r, "r/a", WORKING);
    add(a, "r/a/x");
    drop_subtree(a);
    EXPECT_TRUE(nodes[a].dropped.load());
    EXPECT_TRUE(nodes[a].live);
    EXPECT_EQ(nodes[r].first_child, NONE);
    EXPECT_EQ(tree.nodes_used, 2); // r, and a for its reader to free
}

TEST_F(ReadAheadTree, TheWindowBoundsWhatIsReadAheadNotWhatTheWalkReads)
{
    // Blocks: the window fills first; the walk's own parts draw on the rest.
    std::vector<int> taken;
    for (int b; (b = take_block(true)) != NONE;)
        taken.push_back(b);
    EXPECT_EQ((int)taken.size(), (int)WINDOW_BLOCKS);
    EXPECT_TRUE(window_full());
    EXPECT_FALSE(window_has_room(8));
    int own = take_block(false);
    EXPECT_NE(own, NONE);
    EXPECT_EQ(tree.blocks_used, WINDOW_BLOCKS + 1);
    // Giving back an eighth of the window makes room again, and what was
    // given back is handed out again first.
    for (int i = 0; i < WINDOW_BLOCKS / 8 + 1; i++) {
        give_blocks(taken.back());
        taken.pop_back();
    }
    EXPECT_FALSE(window_full());
    EXPECT_TRUE(window_has_room(8));
    int again = take_block(true);
    EXPECT_EQ(again, WINDOW_BLOCKS - (WINDOW_BLOCKS / 8 + 1));
    // Nodes: the same, with the rest for directories the walk enters.
    reset_tree();
    int n = 0;
    while (take_node(true, NONE, "d", 1) != NONE)
        n++;
    EXPECT_EQ(n, (int)WINDOW_NODES);
    EXPECT_TRUE(window_full());
    for (int i = 0; i < ENTERED_MAX; i++)
        EXPECT_NE(take_node(false, NONE, "d", 1), NONE) << i;
}

TEST_F(ReadAheadTree, PoolsRunOutAndComeBack)
{
    for (int i = 0; i < BLOCKS; i++)
        ASSERT_NE(take_block(false), NONE) << i;
    EXPECT_EQ(take_block(false), NONE);
    EXPECT_EQ(take_block(true), NONE);
    for (int i = 0; i < NODES; i++)
        ASSERT_NE(take_node(false, NONE, "d", 1), NONE) << i;
    EXPECT_EQ(take_node(false, NONE, "d", 1), NONE);
    // A node given back takes its listing with it.
    give_blocks(5);
    int b = take_block(false);
    EXPECT_EQ(b, 5);
    nodes[7].first_block = nodes[7].last_block = b;
    give_node(7);
    EXPECT_EQ(tree.nodes_used, NODES - 1);
    EXPECT_EQ(tree.blocks_used, BLOCKS - 1);
    EXPECT_EQ(take_node(false, NONE, "e", 1), 7);
    EXPECT_EQ(take_block(false), 5);
}

TEST_F(ReadAheadTree, AListingIsTakenInOrderAcrossItsBlocksAndParts)
{
    int r = add(NONE, "r", WORKING, false);
    // Two parts: the first of two blocks, the second of one.
    std::vector<std::string> names;
    int first = NONE, last = NONE;
    for (int part = 0; part < 2; part++) {
        int pf = NONE, pl = NONE;
        for (int k = 0; k < (part == 0 ? 2 : 1); k++) {
            int b = take_block(false);
            ASSERT_NE(b, NONE);
            if (pl == NONE)
                pf = b;
            else
                blocks[pl].next = b;
            pl = b;
            for (int e = 0; e < 3; e++) {
                std::string name = "n" + std::to_string(names.size());
                bool child = names.size() % 4 == 1;
                put_entry(&blocks[b], name.c_str(), child ? FA_DIREC : 0,
                          names.size() % 2 ? -1 : (long long)names.size() * 1000, child);
                names.push_back(name);
            }
        }
        append_listing(nodes[r], pf, pl);
        if (first == NONE)
            first = pf;
        last = pl;
        EXPECT_EQ(adopt_children(r, pf), part == 0 ? 2 : 0);
    }
    EXPECT_EQ(nodes[r].first_block, first);
    EXPECT_EQ(nodes[r].last_block, last);
    give_passed_blocks(nodes[r]);
    see_published(nodes[r]);
    std::vector<std::string> taken;
    entry_view v;
    while (next_seen_entry(nodes[r], &v)) {
        size_t i = taken.size();
        taken.push_back(v.name);
        EXPECT_EQ(v.size, i % 2 ? -1 : (long long)i * 1000) << v.name;
        EXPECT_EQ(v.child != nullptr, i % 4 == 1) << v.name;
        if (v.child) {
            int c;
            memcpy(&c, v.child, sizeof c);
            ASSERT_NE(c, NONE);
            EXPECT_EQ(std::string(nodes[c].path), "r/" + taken.back());
        }
    }
    EXPECT_EQ(taken, names);
    EXPECT_FALSE(unseen_left(nodes[r]));
    // The walk passed the first two blocks: they go back to the pool.
    int used = tree.blocks_used;
    give_passed_blocks(nodes[r]);
    EXPECT_EQ(tree.blocks_used, used - 2);
    EXPECT_EQ(nodes[r].first_block, last);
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

// ---- How many workers --------------------------------------------------------------

TEST(ReadAheadPolicy, ComputingPartsTakeAFewCoresASlowFileSystemItsRequests)
{
    // Times in microseconds, as measured on a deep tree of small
    // directories (parts of 15, the walk taking one in 3) and on a file
    // server 1 ms away.
    struct {
        const char *what;
        double part, cpu, blocked, consume;
        int cpus;
        int workers;
    } cases[] = {
        {"small parts on many cores: a few workers", 15, 15, 0, 1, 15, COMPUTING_WORKERS},
        {"... however fast or slow the walk takes them", 15, 15, 0, 30, 15, COMPUTING_WORKERS},
        {"four cores: a core each, one left for the walk", 15, 15, 0, 1, 4, 3},
        {"two cores", 15, 15, 0, 1, 2, 1},
        {"one core", 15, 15, 0, 1, 1, 1},
        {"long parts that seldom gave up their core: they wait for cores, not files", 1000, 20, 0.25, 5, 15,
         COMPUTING_WORKERS},
        {"a slow file system: requests in flight, whatever the cores", 1000, 20, 1, 5, 2, MAX_WORKERS},
        {"... as many as keep up with the walk", 1000, 20, 1, 50, 2, 21},
    };
    for (auto &c : cases) {
        bool slow = false;
        int t = worker_target(c.part * 1000, c.cpu * 1000, c.blocked, c.consume * 1000, c.cpus, &slow);
        EXPECT_EQ(t, c.workers) << c.what;
        EXPECT_EQ(slow, c.blocked > BLOCKED_SHARE) << c.what;
    }
}

// The first workers, from the walk's own first directories: each opened
// in some time, its thread giving up its core some times in each.
int first_workers(std::vector<long> waits, long long each_ns, int cpus, bool *slow)
{
    long waited = 0;
    for (long w : waits)
        waited += waited_for_files(w);
    bool most = waited_in_most(waited, (int)waits.size());
    double part = first_part_ns(each_ns * (long long)waits.size(), (int)waits.size());
    return worker_target(part, first_part_cpu_ns(part, most), most ? 1 : 0, 0, cpus, slow);
}

TEST(ReadAheadPolicy, AStrayWaitOnABusyMachineIsNoSlowFileSystem)
{
    // As measured with every core busy under a sanitizer: the walk had
    // opened one directory, or three, when threads started, and a stray
    // wait (one, never two) came in about one part in 10,000.  Taken for a
    // slow file system, one such wait in those directories asks for 64
    // workers.
    struct {
        const char *what;
        std::vector<long> waits;
        long long each_ns;
        int cpus;
        bool slow;
    } cases[] = {
        {"one directory that waited once", {1}, 5000000, 2, false},
        {"three, one of them waited once", {0, 1, 0}, 1700000, 2, false},
        {"a stray wait in each", {1, 1, 1}, 1700000, 2, false},
        {"a slow file system: the open and the read waited", {2, 3}, 2500000, 2, true},
        {"a slow file system, on one core", {4, 5, 6}, 1700000, 1, true},
    };
    for (auto &c : cases) {
        bool slow = !c.slow;
        int t = first_workers(c.waits, c.each_ns, c.cpus, &slow);
        EXPECT_EQ(slow, c.slow) << c.what;
        if (c.slow)
            EXPECT_GT(t, c.cpus) << c.what;
        else
            EXPECT_LE(t, c.cpus - 1 > 0 ? c.cpus - 1 : 1) << c.what;
    }
}

} // namespace
