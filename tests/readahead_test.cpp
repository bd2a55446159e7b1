// Reading ahead against the walk one directory at a time: the built
// program in its two test forms (keplu_sequential never reads ahead,
// keplu_eager reads ahead from the first subdirectory it enters) and as it
// ships, on generated trees.  Read-ahead may change the time, never a byte
// of the list or of the console, nor where a key can stop the walk.
#include "files.h"
#include "run_program.h"
#include "show_bytes.h"
#include "slow_mount.h"
#include "trees.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Trees ----------------------------------------------------------------------

// Random trees: hidden entries, names ending in .mdx in every case (on
// directories too), sizes on both sides of the limit, links of every
// kind, fifos, chains deeper than the walk goes, and now and then a
// directory big enough to be read in several parts.
class TreeMaker {
public:
    TreeMaker(unsigned seed, int budget) : random_(seed), budget_(budget) {}

    void make(const std::string &root)
    {
        root_ = root;
        dir(root, 0);
    }

private:
    int pick(int n) { return (int)(random_() % (unsigned)n); }

    std::string name()
    {
        static const char *stems[] = {"a",   "song", "SONG",         "Track 07",  "x",
                                      "mdx", "d.mdx", "\xe6\x9b\xb2", "b.MDX.bak", "z"};
        static const char *ends[] = {".mdx", ".MDX", ".Mdx", ".mDX", ".txt", ".pdx",
                                     "",     ".md",  "mdx",  ".mdx.", ".MDX"};
        std::string n = pick(6) == 0 ? "." : "";
        n += stems[pick(10)];
        if (pick(3) == 0)
            n += std::to_string(pick(1000));
        if (pick(8) == 0)
            n += std::string((size_t)pick(40), 'l'); // paths near the limits
        return n + ends[pick(11)];
    }

    long long size()
    {
        static const long long sizes[] = {0, 1, 1023, 65535, 65536, 65537, 131072, 3LL << 30};
        return pick(3) == 0 ? pick(100000) : sizes[pick(8)];
    }

    void file(const std::string &path)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            return; // a name drawn twice: opening a fifo to write would wait for ever
        switch (pick(12)) {
        case 0:
            symlink(pick(2) ? "nowhere.mdx" : "..", path.c_str()); // dangling, or a directory
            break;
        case 1:
            symlink(root_.c_str(), path.c_str()); // a loop
            break;
        case 2:
            mkfifo(path.c_str(), 0644);
            break;
        default:
            make_file(path, size());
        }
    }

    void dir(const std::string &path, int depth)
    {
        if (mkdir(path.c_str(), 0755) != 0 && depth > 0)
            return; // the name was taken by a file
        int entries = pick(12) == 0 ? 300 + pick(2500) : pick(25);
        std::vector<std::string> made;
        for (int i = 0; i < entries && budget_ > 0; i++, budget_--) {
            made.push_back(path + "/" + name());
            file(made.back());
        }
        if (!made.empty() && pick(4) == 0) // a link to a file or a directory of its own
            symlink(made[(size_t)pick((int)made.size())].c_str(),
                    (path + "/link" + std::to_string(depth) + ".mdx").c_str());
        if (pick(15) == 0) { // a chain deeper than any line can come from
            std::string p = path;
            for (int i = 0; i < 40; i++) {
                p += "/c";
                mkdir(p.c_str(), 0755);
                make_file(p + "/d.mdx", 1);
            }
        }
        int subdirs = depth > 7 ? 0 : pick(depth < 2 ? 8 : 4);
        for (int i = 0; i < subdirs && budget_ > 0; i++)
            dir(path + "/" + (pick(5) == 0 ? name() : "d" + std::to_string(i)), depth + 1);
    }

    std::mt19937 random_;
    int budget_;
    std::string root_;
};

// Directories of count entries each, with a subdirectory every step entries.
void make_big_listings(const std::string &root, int dirs, int count, int step)
{
    mkdir(root.c_str(), 0755);
    for (int d = 0; d < dirs; d++) {
        std::string dir = root + "/big" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < count; i++) {
            std::string p = dir + "/" + std::to_string(i) + (i % 7 ? "-entry.txt" : ".mdx");
            if (step && i % step == 0) {
                mkdir(p.c_str(), 0755);
                make_file(p + "/in.mdx", 1);
            } else {
                make_file(p, i % 3);
            }
        }
    }
}

// ---- Runs -------------------------------------------------------------------------

struct listing {
    int status;
    std::string out; // the console: a status line per directory, in order, and the total
    std::string err; // nothing, or a sanitizer's report
    std::string list;
    long max_rss_kb;
};

listing run(const char *binary, const std::string &tree, const std::string &list,
            std::vector<std::string> more = {}, void (*in_child)() = nullptr)
{
    unlink(list.c_str());
    run_options o;
    o.binary = binary;
    o.args = {"-p" + tree, "-f" + list};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.cwd = "/";
    o.in_child = in_child;
    o.timeout_ms = 120000;
    result r = run_keplu(o);
    listing l = {r.status, r.out, r.err, read_file(list), r.max_rss_kb};
    unlink(list.c_str());
    return l;
}

// Where two lists part: the first line that differs, for a failure's message.
std::string first_difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    std::vector<std::string> g = crlf_lines(got), w = crlf_lines(want);
    size_t i = 0;
    while (i < g.size() && i < w.size() && g[i] == w[i])
        i++;
    return "line " + std::to_string(i + 1) + ": " + (i < g.size() ? show_bytes(g[i]) : "(none)") +
           " instead of " + (i < w.size() ? show_bytes(w[i]) : "(none)") + ", " +
           std::to_string(g.size()) + " lines instead of " + std::to_string(w.size());
}

// Runs each build on tree and expects the bytes of the walk one directory
// at a time from the others.
void expect_same_walk(const std::string &tree, const std::string &what,
                      std::vector<std::string> opts = {}, void (*in_child)() = nullptr)
{
    TempDir lists;
    listing one = run(KEPLU_SEQUENTIAL, tree, lists / "L.KPL", opts, in_child);
    ASSERT_EQ(one.status, 0) << what;
    for (const char *binary : {KEPLU_EAGER, KEPLU_BINARY}) {
        listing l = run(binary, tree, lists / "L.KPL", opts, in_child);
        EXPECT_EQ(l.status, 0) << what << " " << binary;
        EXPECT_EQ(l.err, "") << what << " " << binary;
        EXPECT_EQ(first_difference(l.list, one.list), "") << what << " " << binary;
        // Compared whole: a mismatch of a million bytes is not worth printing.
        EXPECT_TRUE(l.out == one.out) << what << " " << binary << ": the console differs";
    }
}

// ---- The same bytes ---------------------------------------------------------------

// Forty random trees, five to a test, so that ctest runs them side by side.
class RandomTrees : public ::testing::TestWithParam<unsigned> {};
INSTANTIATE_TEST_SUITE_P(ReadAhead, RandomTrees, ::testing::Range(0u, 8u));

TEST_P(RandomTrees, TheSameListAndConsole)
{
    for (unsigned seed = GetParam() * 5 + 1; seed <= GetParam() * 5 + 5; seed++) {
        TempDir t;
        TreeMaker(seed, seed % 5 == 0 ? 12000 : 2500).make(t / "m");
        std::string what = "seed " + std::to_string(seed);
        expect_same_walk(t / "m", what);
        if (seed % 8 == 0) {
            expect_same_walk(t / "m", what + " -s0", {"-s0"});
            expect_same_walk(t / "m", what + " -a", {"-a"});
        }
    }
}

// Listings of several parts each, more of them than the window holds, with
// subdirectories in their later parts.
class BigListings : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new TempDir;
        make_big_listings(*tree_ / "m", 20, 3000, 450);
    }
    static void TearDownTestSuite() { delete tree_; }
    static std::string tree() { return *tree_ / "m"; }
    static TempDir *tree_;
};
TempDir *BigListings::tree_;

TEST_F(BigListings, TheSameListWhereTheWindowFillsUp)
{
    expect_same_walk(tree(), "many big listings ahead");
    TempDir t; // one listing with more subdirectories than the window has nodes
    make_big_listings(t / "m", 1, 9000, 1);
    expect_same_walk(t / "m", "a fan-out wider than the window");
}

TEST_F(BigListings, MemoryStaysWithinTheWindow)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's own";
#endif
    TempDir lists;
    listing one = run(KEPLU_SEQUENTIAL, tree(), lists / "L.KPL");
    listing eager = run(KEPLU_EAGER, tree(), lists / "L.KPL");
    EXPECT_EQ(first_difference(eager.list, one.list), "");
    EXPECT_LT(eager.max_rss_kb, 8 * 1024) << "one directory at a time: " << one.max_rss_kb << " KB";
}

// ---- A tree that changes ----------------------------------------------------------

TEST(ReadAhead, ATreeChangingUnderTheWalk)
{
    TempDir t;
    const std::string tree = t / "m", outside = t / "outside";
    mkdir(tree.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    ASSERT_TRUE(make_file(outside + "/outside.mdx", 1));
    // Every path that ever exists in the tree, whatever the churn has done.
    std::set<std::string> real;
    auto d = [&](int i) { return tree + "/d" + std::to_string(i); };
    for (int i = 0; i < 30; i++) {
        mkdir(d(i).c_str(), 0755);
        for (int f = 0; f < 30; f++) {
            std::string p = d(i) + "/f" + std::to_string(f) + ".mdx";
            ASSERT_TRUE(make_file(p, 1));
            real.insert(p);
        }
        for (int s = 0; s < 4; s++) {
            std::string sub = d(i) + "/s" + std::to_string(s);
            mkdir(sub.c_str(), 0755);
            make_file(sub + "/x.mdx", 1);
            real.insert(sub + "/x.mdx");
            real.insert(sub + ".away/x.mdx");
        }
        for (int k = 0; k < 5; k++)
            real.insert(d(i) + "/new" + std::to_string(k) + "/n.mdx");
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        std::mt19937 random(7);
        while (!stop) {
            std::string dir = d((int)(random() % 30));
            std::string f = dir + "/f" + std::to_string(random() % 30) + ".mdx";
            unlink(f.c_str());
            std::string made = dir + "/new" + std::to_string(random() % 5);
            mkdir(made.c_str(), 0755);
            make_file(made + "/n.mdx", 1);
            // A directory moved away, replaced by a link to outside the
            // tree, and put back.
            std::string sub = dir + "/s" + std::to_string(random() % 4);
            if (rename(sub.c_str(), (sub + ".away").c_str()) == 0) {
                symlink(outside.c_str(), sub.c_str());
                std::this_thread::yield();
                unlink(sub.c_str());
                rename((sub + ".away").c_str(), sub.c_str());
            }
            unlink((made + "/n.mdx").c_str());
            rmdir(made.c_str());
            make_file(f, 1);
        }
    });
    TempDir lists;
    for (int i = 0; i < 40; i++) {
        const char *binary = i % 2 ? KEPLU_BINARY : KEPLU_EAGER;
        listing l = run(binary, tree, lists / "L.KPL");
        EXPECT_EQ(l.status, 0) << i;
        EXPECT_EQ(l.err, "") << i;
        EXPECT_TRUE(whole_lines(l.list)) << i;
        for (const std::string &line : crlf_lines(l.list))
            EXPECT_EQ(real.count(line), 1u) << i << " " << binary << ": " << line;
    }
    stop = true;
    churn.join();
}

// ---- A key at any moment ----------------------------------------------------------

struct stopped {
    int status;
    std::string list, err;
    double total_ms; // from the key to the total line, -1 when none came
};

// Runs binary on tree with standard input a pipe that gets a byte after
// delay_us microseconds, and then once key_now says so of the process
// where it is given.  The stop is the total line, timed from the key; the
// process may end later, once the calls its threads wait in return.
stopped stop_after(const char *binary, const std::string &tree, const std::string &list, int delay_us,
                   std::function<bool(pid_t)> key_now = {})
{
    unlink(list.c_str());
    run_options o;
    o.binary = binary;
    o.args = {"-p" + tree, "-f" + list};
    o.input = "x";
    o.input_after_us = delay_us;
    o.input_when = key_now;
    o.timed = "総数:";
    o.timeout_ms = 120000;
    result r = run_keplu(o);
    return {r.status, read_file(list), r.err, r.timed_ms};
}

TEST(ReadAhead, AKeyAtAnyMomentLeavesAPrefixOfTheWholeList)
{
    TempDir t, lists;
    const std::string tree = t / "m";
    make_grid(tree, 150, 12, 4);
    listing whole = run(KEPLU_SEQUENTIAL, tree, lists / "L.KPL");
    std::vector<std::string> all = crlf_lines(whole.list);
    ASSERT_EQ(all.size(), 150u * 12 * 4);
    auto started = std::chrono::steady_clock::now();
    run(KEPLU_EAGER, tree, lists / "L.KPL");
    int walk_us = (int)std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    std::mt19937 random(20261220);
    int stopped_early = 0;
    for (int i = 0; i < 40; i++) {
        const char *binary = i % 2 ? KEPLU_BINARY : KEPLU_EAGER;
        int delay = (int)(random() % (unsigned)(walk_us + 1));
        stopped s = stop_after(binary, tree, lists / "L.KPL", delay);
        EXPECT_EQ(s.status, 0) << i;
        EXPECT_EQ(s.err, "") << i;
        EXPECT_TRUE(whole_lines(s.list)) << i;
        std::vector<std::string> got = crlf_lines(s.list);
        ASSERT_LE(got.size(), all.size()) << i;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin()))
            << i << " " << binary << " after " << delay << " us: not a prefix";
        bool early = got.size() < all.size();
        stopped_early += early;
        // This walk ended before its key, sooner than the walk timed (on a
        // machine whose load fell since): later keys come within its time.
        if (!early)
            walk_us = delay;
    }
    EXPECT_GT(stopped_early, 0); // the keys came while the walk ran
}

// ---- A slow file system -----------------------------------------------------------

// Calls each(task, name) for every thread of process pid that is still
// there: its directory in /proc, and its name.
template <class Each> void each_thread(pid_t pid, Each each)
{
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string task = tasks + "/" + e->d_name;
        std::string name = read_file(task + "/comm");
        if (e->d_name[0] != '.' && !name.empty())
            each(task, name.substr(0, name.size() - 1));
    }
    closedir(d);
}

// What each thread of process pid waits in, with its name: its wait
// channel in the kernel ("request_wait_answer" for a FUSE call not yet
// answered, "0" for one that runs).  One look, so that what is asked of
// two threads holds at once.
struct thread_wait {
    std::string name, wait;
};
std::vector<thread_wait> thread_waits(pid_t pid)
{
    std::vector<thread_wait> waits;
    each_thread(pid, [&](const std::string &task, const std::string &name) {
        waits.push_back({name, read_file(task + "/wchan")});
    });
    return waits;
}

// A thread named name waits in wait.
bool waits_in(const std::vector<thread_wait> &waits, const std::string &name, const std::string &wait)
{
    return std::any_of(waits.begin(), waits.end(), [&](const thread_wait &w) {
        return w.name == name && w.wait.find(wait) != std::string::npos;
    });
}

const char FUSE_CALL[] = "request_wait_answer";

// The walk's thread waits in a call the file server has not answered.
bool walk_in_call(pid_t pid)
{
    return waits_in(thread_waits(pid), "keplu walk", FUSE_CALL);
}

// The walk's thread waits for a part that read-ahead's threads are still
// reading, in calls the file server has not answered.
bool walk_waits_for_a_call_ahead(pid_t pid)
{
    std::vector<thread_wait> waits = thread_waits(pid);
    return waits_in(waits, "keplu walk", "poll") && waits_in(waits, "keplu ahead", FUSE_CALL);
}

// Every call of the slow file system takes this long.  A stop that waited
// for the call it came in would come most of a call late; half of one is
// left to the machine's own delay in running the program, which a busy
// machine under a sanitizer makes a few hundred milliseconds.
const int CALL_MS = 2000;
const std::string CALL = std::to_string(CALL_MS) + "ms";

// Read ahead on a slow file system, the walk waits for parts that
// read-ahead's threads are reading: a key then stops it at once, waiting
// for none of their calls: at the first such wait, and at one three calls
// later.
TEST(ReadAhead, OnASlowFileSystemAKeyWaitsForNoCall)
{
    NEED_SLOW_MOUNT();
    TempDir t, lists;
    const std::string source = t / "m", mnt = t / "fs";
    make_grid(source, 100, 4, 1);
    std::vector<std::string> all;
    {
        SlowMount fast(source, mnt, "0us");
        if (!fast.mounted()) // a container without the right to mount
            GTEST_SKIP() << "the system refused to mount the slow file system";
        all = crlf_lines(run(KEPLU_SEQUENTIAL, mnt, lists / "L.KPL").list);
    }
    ASSERT_EQ(all.size(), 400u);
    for (int after_ms : {0, 3 * CALL_MS}) {
        SlowMount slow(source, mnt, CALL);
        ASSERT_TRUE(slow.mounted());
        stopped s = stop_after(KEPLU_EAGER, mnt, lists / "L.KPL", after_ms * 1000,
                               walk_waits_for_a_call_ahead);
        EXPECT_EQ(s.status, 0) << after_ms;
        EXPECT_EQ(s.err, "") << after_ms;
        std::vector<std::string> got = crlf_lines(s.list);
        EXPECT_LT(got.size(), all.size()) << after_ms; // stopped before the end
        EXPECT_TRUE(got.size() <= all.size() && std::equal(got.begin(), got.end(), all.begin()))
            << after_ms;
        EXPECT_GE(s.total_ms, 0) << after_ms << ": no total line";
        EXPECT_LT(s.total_ms, CALL_MS / 2.0) << after_ms << ": the stop waited for a call";
    }
}

// A file server that takes seconds for each call: the walk is held up in
// its very first one, before read-ahead could start.  The key still stops
// it at once.
TEST(ReadAhead, OnAFileServerThatHardlyAnswersAKeyStopsTheWalkAtOnce)
{
    NEED_SLOW_MOUNT();
    TempDir t, lists;
    const std::string source = t / "m", mnt = t / "fs";
    make_grid(source, 3, 2, 1);
    for (const char *binary : {KEPLU_BINARY, KEPLU_SEQUENTIAL}) {
        SlowMount slow(source, mnt, CALL);
        if (!slow.mounted())
            GTEST_SKIP() << "the system refused to mount the slow file system";
        stopped s = stop_after(binary, mnt, lists / "L.KPL", 0, walk_in_call);
        EXPECT_EQ(s.status, 0) << binary;
        EXPECT_EQ(s.err, "") << binary;
        EXPECT_EQ(s.list, "") << binary;
        EXPECT_GE(s.total_ms, 0) << binary << ": no total line";
        EXPECT_LT(s.total_ms, CALL_MS / 2.0) << binary << ": the stop waited for a call";
    }
}

// A grid of directories with files (as make_grid makes it) in a folder of
// its own, mounted through the slow file system at delay a call.
struct SlowGrid {
    TempDir t;
    const std::string source = t / "m", mnt = t / "fs";
    bool made;
    SlowMount slow;
    SlowGrid(int dirs, int subdirs, int files, const std::string &delay)
        : made(make_grid(source, dirs, subdirs, files)), slow(source, mnt, delay)
    {
    }
};

// The first n of the cores in all (fewer where it has fewer).
cpu_set_t first_cores(const cpu_set_t &all, int n)
{
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&first) < n; c++)
        if (CPU_ISSET(c, &all))
            CPU_SET(c, &first);
    return first;
}

// The cores a thread may run on, as the kernel lists them ("0-1", "2,5").
std::string allowed_cores(const std::string &task)
{
    std::string status = read_file(task + "/status");
    const std::string key = "Cpus_allowed_list:";
    size_t at = status.find(key);
    if (at == std::string::npos)
        return "";
    size_t from = status.find_first_not_of(" \t", at + key.size());
    return status.substr(from, status.find('\n', from) - from);
}

// A worker that starts on the walk's core moves off it by narrowing the
// cores it may use for a moment.  Every worker runs on with all the cores
// the program was given: looked at while each waits in a call of a slow
// file system, long past its start.
TEST(ReadAhead, WorkersKeepTheCoresTheProgramWasGiven)
{
    NEED_SLOW_MOUNT();
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    two = first_cores(all, 2);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "one core: no worker moves";
    TempDir lists;
    SlowGrid grid(40, 4, 1, "300ms");
    ASSERT_TRUE(grid.made);
    if (!grid.slow.mounted())
        GTEST_SKIP() << "the system refused to mount the slow file system";
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0); // the program inherits it
    std::string given = allowed_cores("/proc/self/task/" + std::to_string(gettid()));
    std::vector<std::string> seen;
    stopped s = stop_after(KEPLU_EAGER, grid.mnt, lists / "L.KPL", 0, [&](pid_t pid) {
        if (!walk_waits_for_a_call_ahead(pid))
            return false;
        each_thread(pid, [&](const std::string &task, const std::string &name) {
            if (name == "keplu ahead" && read_file(task + "/wchan").find(FUSE_CALL) != std::string::npos)
                seen.push_back(allowed_cores(task));
        });
        return true;
    });
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(s.status, 0);
    ASSERT_NE(given, "");
    ASSERT_FALSE(seen.empty()) << "no worker was in a call";
    for (const std::string &cores : seen)
        EXPECT_EQ(cores, given);
}

// ---- Where read-ahead does not start ----------------------------------------------

// The most read-ahead threads (named "keplu ahead") keplu had at once
// while it ran on tree.
int most_threads(const char *binary, const std::string &tree, const std::string &list,
                 std::vector<std::string> opts)
{
    unlink(list.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1);
        std::vector<std::string> words = {binary, "-p" + tree, "-f" + list};
        words.insert(words.end(), opts.begin(), opts.end());
        execv(binary, c_words(words).data());
        _exit(127);
    }
    int most = 0;
    for (;;) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return most;
        int n = 0;
        each_thread(pid, [&](const std::string &, const std::string &name) { n += name == "keplu ahead"; });
        most = std::max(most, n);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(ReadAhead, DashAReadsNothingAheadBelowTheStart)
{
    TempDir t, lists;
    // A start directory that takes a while to read, with subdirectories.
    make_big_listings(t / "m", 1, 30000, 300);
    std::string start = t / "m/big0";
    EXPECT_EQ(most_threads(KEPLU_EAGER, start, lists / "L.KPL", {"-a"}), 0);
    // The count sees them.  On a busy machine this process may sleep
    // through a whole run's read-ahead, so one run of five must show them.
    int seen = 0;
    for (int run = 0; run < 5 && seen == 0; run++)
        seen = most_threads(KEPLU_EAGER, start, lists / "L.KPL", {});
    EXPECT_GT(seen, 0);
}

// On cores that other programs keep busy, a walk of a local tree that is
// in memory waits for a core, never for the file system: it gets no more
// threads than the cores it may run on, its own among them.
TEST(ReadAhead, ABusyMachineGetsNoMoreThreadsThanCores)
{
    std::string tree = shared_grid(big_grid);
    ASSERT_NE(tree, "");
    cpu_set_t all, two;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    two = first_cores(all, 2);
    if (CPU_COUNT(&two) < 2)
        GTEST_SKIP() << "one core: read-ahead starts only on a slow file system";
    // Other programs, one of them busy on each core and two more: the cores
    // are shared, as on a loaded machine.
    std::vector<pid_t> busy;
    for (int i = 0; i < 4; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof two, &two);
            for (volatile unsigned spin = 0;; spin++) {
            }
        }
        busy.push_back(pid);
    }
    TempDir lists;
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0); // the program inherits it
    run(KEPLU_BINARY, tree, lists / "L.KPL"); // the tree in memory
    int most = 0;
    for (int i = 0; i < 3; i++)
        most = std::max(most, most_threads(KEPLU_BINARY, tree, lists / "L.KPL", {}));
    sched_setaffinity(0, sizeof all, &all);
    for (pid_t pid : busy) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_GT(most, 0) << "the walk read nothing ahead: the count tells nothing";
    EXPECT_LE(most, 1) << "read-ahead threads beside the walk's, on 2 cores";
}

// On one core threads pay only where the walk waits for the file system:
// a big tree in memory starts none, a small one behind a slow file system
// starts them.
TEST(ReadAhead, OnOneCoreOnlyASlowFileSystemStartsThreads)
{
    NEED_SLOW_MOUNT();
    std::string tree = shared_grid(big_grid);
    ASSERT_NE(tree, "");
    TempDir lists;
    SlowGrid grid(60, 4, 2, "2ms");
    ASSERT_TRUE(grid.made);
    if (!grid.slow.mounted())
        GTEST_SKIP() << "the system refused to mount the slow file system";
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    one = first_cores(all, 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0); // the program inherits it
    run(KEPLU_BINARY, tree, lists / "L.KPL"); // the tree in memory
    int local = most_threads(KEPLU_BINARY, tree, lists / "L.KPL", {});
    int behind_slow = most_threads(KEPLU_BINARY, grid.mnt, lists / "L.KPL", {});
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_EQ(local, 0);
    EXPECT_GT(behind_slow, 0);
}

void make_threads_fail()
{
    // A real limit: the user may run one process, this one.  Root is not
    // held to it, so root becomes the user nobody first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(125);
    struct rlimit one = {1, 1};
    setrlimit(RLIMIT_NPROC, &one);
}

void *nothing(void *)
{
    return nullptr;
}

TEST(ReadAhead, NoThreadsToBeHadLeavesTheWalkOneDirectoryAtATime)
{
    TempDir t;
    chmod(t.path().c_str(), 0755); // nobody reads the tree and runs the copies
    TreeMaker(99, 4000).make(t / "m");
    // Does the limit stop a thread here?  A child under it tries one.
    pid_t pid = fork();
    if (pid == 0) {
        make_threads_fail();
        pthread_t thread;
        _exit(pthread_create(&thread, nullptr, nothing, nullptr) == 0 ? 0 : 1);
    }
    int status;
    waitpid(pid, &status, 0);
    if (WEXITSTATUS(status) == 125)
        GTEST_SKIP() << "running as root, and the user nobody is not to be had";
    if (WEXITSTATUS(status) == 0)
        GTEST_SKIP() << "a limit of one process does not stop threads here";
    // Copies the user nobody can reach, wherever the build is.
    std::string one = t / "keplu_sequential", eager = t / "keplu_eager";
    for (auto &[from, to] : {std::pair<const char *, std::string>{KEPLU_SEQUENTIAL, one},
                             {KEPLU_EAGER, eager}}) {
        write_file(to, read_file(from));
        chmod(to.c_str(), 0755);
    }
    TempDir lists;
    chmod(lists.path().c_str(), 0777);
    listing want = run(one.c_str(), t / "m", lists / "L.KPL", {}, make_threads_fail);
    listing got = run(eager.c_str(), t / "m", lists / "L.KPL", {}, make_threads_fail);
    ASSERT_EQ(want.status, 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(first_difference(got.list, want.list), "");
    EXPECT_TRUE(got.out == want.out);
}

int descriptor_limit, descriptors_taken;
void limit_descriptors()
{
    struct rlimit r = {(rlim_t)descriptor_limit, (rlim_t)descriptor_limit};
    setrlimit(RLIMIT_NOFILE, &r);
    // What a program that started keplu may leave open: high numbers, so
    // the lowest free one tells nothing of how many are taken.
    int null = open("/dev/null", O_RDONLY);
    for (int i = 0; i < descriptors_taken; i++)
        dup2(null, descriptor_limit - 1 - i);
    close(null);
}

TEST(ReadAhead, FewDescriptorsAreEnough)
{
    TempDir t;
    TreeMaker(7, 6000).make(t / "m");
    struct {
        int limit, taken;
    } cases[] = {
        // Fewer than the tree has levels, below what read-ahead asks for,
        // just above it, and plenty.
        {8, 0}, {24, 0}, {100, 0}, {120, 0}, {200, 0},
        // Plenty by the count read-ahead makes, but most taken already.
        {140, 110}, {200, 180},
    };
    for (auto &c : cases) {
        descriptor_limit = c.limit;
        descriptors_taken = c.taken;
        expect_same_walk(t / "m", "ulimit -n " + std::to_string(c.limit) + ", " + std::to_string(c.taken) + " taken",
                         {}, limit_descriptors);
    }
}

// Another program lowers keplu's descriptor limit while it reads ahead
// (prlimit, as an administrator might): read-ahead gives back what it
// holds, and the walk finishes one directory at a time with the same list.
TEST(ReadAhead, ALimitLoweredDuringTheWalkLosesNoDirectory)
{
    TempDir t, lists;
    make_big_listings(t / "m", 12, 2000, 3);
    TreeMaker(11, 8000).make(t / "m/t");
    const std::string list = lists / "L.KPL", err = lists / "err";
    listing all = run(KEPLU_SEQUENTIAL, t / "m", list);
    ASSERT_EQ(all.status, 0);
    int lowered_mid_walk = 0;
    // 5: standard input, output and error, the list, one directory.
    for (int limit : {5, 6, 8, 16})
        for (int delay_ms : {2, 5, 10, 20, 40}) {
            std::string what = "limit " + std::to_string(limit) + " after " + std::to_string(delay_ms) + " ms";
            unlink(list.c_str());
            pid_t pid = fork();
            if (pid == 0) {
                int null = open("/dev/null", O_RDWR);
                int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(null, 0), dup2(null, 1), dup2(e, 2);
                closefrom(3); // ctest's own descriptors too: the limits count every one
                std::string p = "-p" + (t / "m"), f = "-f" + list;
                execl(KEPLU_EAGER, KEPLU_EAGER, p.c_str(), f.c_str(), (char *)nullptr);
                _exit(127);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            int status;
            struct rlimit r = {(rlim_t)limit, (rlim_t)limit};
            pid_t ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0 && prlimit(pid, RLIMIT_NOFILE, &r, nullptr) == 0)
                lowered_mid_walk++;
            if (ended == 0)
                ended = waitpid(pid, &status, 0);
            ASSERT_EQ(ended, pid) << what;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << read_file(err);
            EXPECT_EQ(first_difference(read_file(list), all.list), "") << what;
        }
    EXPECT_GT(lowered_mid_walk, 10); // most limits came while the walk ran
}

} // namespace
