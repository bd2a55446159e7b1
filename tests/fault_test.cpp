// The real program under faults: a list file that cannot grow, trees that
// fight back, and answers that make no sense.  It must never crash, hang,
// write outside its list file, lose the old list before the user agreed,
// or report success over a failure.
#include "files.h"
#include "run_program.h"
#include "show_bytes.h"
#include "texts.h"
#include "trees.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <atomic>
#include <dirent.h>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {


std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Root reads and writes every file: a case that needs an ordinary user
// runs as nobody, on a copy of keplu it can reach (reachable_copy).
void become_nobody()
{
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(125);
}

// ---- The list file cannot take more ---------------------------------------

// The bytes in a block of the shell's ulimit -f: dash counts 512, bash 1024.
long shell_block_size()
{
    TempDir t;
    std::string cmd = "sh -c 'ulimit -f 1; exec head -c 4096 /dev/zero >" + (t / "f") + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
    return (long)read_file(t / "f").size();
}

TEST(Faults, AListThatCannotGrowIsAFailureInWholeLines)
{
    TempDir t;
    mkdir((t / "m").c_str(), 0755);
    std::set<std::string> paths;
    for (int i = 0; i < 400; i++) {
        std::string p = t / ("m/song" + std::to_string(1000 + i) + ".mdx");
        ASSERT_TRUE(make_file(p, 1));
        paths.insert(p);
    }
    const long block = shell_block_size();
    ASSERT_GT(block, 0);
    // Limits before the first line, inside a later line, and past several
    // buffers of lines; the shell's own limit, its SIGXFSZ left as it is.
    for (long blocks : {0L, 1L, 10L, 22L}) {
        const long limit = blocks * block;
        unlink((t / "L.KPL").c_str());
        run_options o;
        o.args = {"-p" + (t / "m"), "-f" + (t / "L.KPL")};
        o.cwd = t.path();
        o.shell = "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"";
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 1) << limit;
        EXPECT_EQ(r.err, "Error: " + (t / "L.KPL") + ": File too large\n") << limit;
        EXPECT_EQ(r.out.find("総数"), std::string::npos) << limit; // no total over a failure
        std::string got = read_file(t / "L.KPL");
        EXPECT_TRUE(whole_lines(got)) << limit << ": " << show_bytes(got.substr(got.size() - 20));
        EXPECT_LE((long)got.size(), limit);
        EXPECT_GT((long)got.size(), limit - 2 * (long)(t / "m/song1000.mdx\r\n").size());
        for (const std::string &line : crlf_lines(got))
            EXPECT_EQ(paths.count(line), 1u) << line;
    }
}

TEST(Faults, AFirstWriteThatFailsLeavesTheOldListByteForByte)
{
    TempDir t;
    mkdir((t / "m").c_str(), 0755);
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(make_file(t / ("m/song" + std::to_string(1000 + i) + ".mdx"), 1));
    const long block = shell_block_size();
    ASSERT_GT(block, 0);
    // An old list that ends a few bytes below a limit of one block: the
    // first new line is longer than what is left.
    std::string near_limit;
    while ((long)near_limit.size() + 32 < block - 6)
        near_limit += std::string(30, 'x') + "\r\n";
    const struct {
        const char *what;
        std::string old;
        int blocks;
    } cases[] = {
        {"a mark at the end, nothing may be written", "A\r\n\x1A", 0},
        {"an unended line, nothing may be written", "A\r\nB", 0},
        {"a mark at the end, part of a line fits", near_limit + "\x1A", 1},
        {"an unended line, its end and part of a line fit", near_limit + "END", 1},
    };
    for (auto &c : cases) {
        write_file(t / "L.KPL", c.old);
        run_options o;
        o.args = {"-p" + (t / "m"), "-f" + (t / "L.KPL")};
        o.input = "a";
        o.cwd = t.path();
        o.shell = "ulimit -f " + std::to_string(c.blocks) + "; exec \"$0\" \"$@\"";
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "Error: " + (t / "L.KPL") + ": File too large\n") << c.what;
        EXPECT_EQ(show_bytes(read_file(t / "L.KPL")), show_bytes(c.old)) << c.what;
    }
}

// ---- A process started without its usual surroundings ---------------------

// A tree of eight levels, a file on each: the lines it must give, sorted.
std::vector<std::string> make_levels(const TempDir &t, const std::string &top, int levels)
{
    std::vector<std::string> lines;
    std::string dir = t / top;
    mkdir(dir.c_str(), 0755);
    for (int i = 1; i <= levels; i++) {
        dir += "/d";
        mkdir(dir.c_str(), 0755);
        make_file(dir + "/S" + std::to_string(i) + ".MDX", 1);
        lines.push_back(dir + "/S" + std::to_string(i) + ".MDX");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> sorted_lines(const std::string &path)
{
    std::vector<std::string> lines = crlf_lines(read_file(path));
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Faults, ClosedStandardDescriptorsNeverLetConsoleTextIntoTheList)
{
    TempDir t;
    // Enough directories that their status lines fill the console's buffer
    // while the list is open.
    std::vector<std::string> want = make_levels(t, "tree", 8);
    for (int i = 0; i < 400; i++) {
        std::string d = t / ("tree/e" + std::to_string(i));
        mkdir(d.c_str(), 0755);
        ASSERT_TRUE(make_file(d + "/SONG" + std::to_string(i) + ".MDX", 1));
        want.push_back(d + "/SONG" + std::to_string(i) + ".MDX");
    }
    std::sort(want.begin(), want.end());
    for (const char *closed : {">&-", "<&-", "2>&-", "<&- >&- 2>&-"}) {
        unlink((t / "L.KPL").c_str());
        run_options o;
        o.args = {"-p" + (t / "tree"), "-f" + (t / "L.KPL")};
        o.cwd = t.path();
        o.shell = std::string("exec \"$0\" \"$@\" ") + closed;
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 0) << closed;
        std::string got = read_file(t / "L.KPL");
        EXPECT_TRUE(whole_lines(got)) << closed << ": " << show_bytes(got.substr(0, 100));
        EXPECT_EQ(sorted_lines(t / "L.KPL"), want) << closed << ": " << show_bytes(got.substr(0, 100));
    }
}

// However the start is spelled, that directory is searched, and nothing
// above or beside it; the lines keep the spelling given.
TEST(Faults, EverySpellingOfAStartPathSearchesThatDirectoryAlone)
{
    TempDir t;
    for (const char *dir : {"t1", "t1/etc", "t1/music", "t1/tmp", "x"})
        mkdir((t / dir).c_str(), 0755);
    ASSERT_TRUE(make_file(t / "t1/etc/A.MDX", 1));
    ASSERT_TRUE(make_file(t / "t1/music/B.MDX", 1));
    ASSERT_TRUE(make_file(t / "t1/top.mdx", 1));
    ASSERT_TRUE(make_file(t / "x/BESIDE.MDX", 1));
    const std::vector<std::string> spellings = {
        "t1",      "t1/",      "t1//",         "t1///",        "./t1//",  "t1/./",
        "t1/.//",  ".//t1/./", "x/../t1//",    "t1/etc/..//",  "t1//etc/..", t / "t1//",
        t / "t1/./", "/" + t / "t1//", t.path() + "//t1//",
    };
    for (const std::string &start : spellings) {
        unlink((t / "L.KPL").c_str());
        result r = run_keplu({{"-p" + start, "-fL.KPL"}, "", t.path()});
        EXPECT_EQ(r.status, 0) << start;
        const std::string lead = start.back() == '/' ? start : start + "/";
        EXPECT_EQ(sorted_lines(t / "L.KPL"),
                  (std::vector<std::string>{lead + "etc/A.MDX", lead + "music/B.MDX", lead + "top.mdx"}))
            << start;
    }
}

TEST(Faults, AnyEntryOfTheListsNameIsAskedAbout)
{
    TempDir t;
    chmod(t.path().c_str(), 0755);
    mkdir((t / "tree").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "tree/A.MDX", 1));
    mkdir((t / "adir").c_str(), 0755);
    mkfifo((t / "fifo").c_str(), 0644);
    symlink("adir", (t / "dirlink").c_str());
    symlink("nowhere", (t / "dangling").c_str());
    write_file(t / "file", "OLD\r\n");
    for (const char *name : {"file", "adir", "fifo", "dirlink", "dangling"}) {
        result r = run_keplu({{"-p" + (t / "tree"), std::string("-f") + name}, "n", t.path()});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question(name) + "n")) << name;
    }
    EXPECT_EQ(read_file(t / "file"), "OLD\r\n");
    EXPECT_EQ(access((t / "nowhere").c_str(), F_OK), -1); // no target made for the dangling link

    // A directory that may be searched and written but not read: its
    // listing fails, the name itself is there.
    mkdir((t / "hidden").c_str(), 0755);
    write_file(t / "hidden/L.KPL", "OLD\r\n");
    chmod((t / "hidden/L.KPL").c_str(), 0666);
    chmod((t / "hidden").c_str(), 0333);
    run_options o;
    o.args = {"-p" + (t / "tree"), "-f" + (t / "hidden/L.KPL")};
    o.input = "n";
    o.cwd = t.path();
    TempDir bin;
    o.binary = reachable_copy(bin.path());
    ASSERT_NE(o.binary, "");
    if (geteuid() == 0)
        o.in_child = become_nobody; // root lists every directory
    result r = run_keplu(o);
    chmod((t / "hidden").c_str(), 0755);
    if (r.status == 125)
        GTEST_SKIP() << "running as root, and the user nobody is not to be had";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question(t / "hidden/L.KPL") + "n"));
    EXPECT_EQ(read_file(t / "hidden/L.KPL"), "OLD\r\n");
}

// The list's name is a name: "?", "*" and "[" are characters of it, as in
// any other path, never a pattern that matches another entry.
TEST(Faults, TheListsNameIsLookedUpAsItIs)
{
    TempDir t;
    chmod(t.path().c_str(), 0777);
    mkdir((t / "tree").c_str(), 0755);
    mkdir((t / "wx").c_str(), 0755);
    symlink("target", (t / "L?.KPL").c_str()); // dangling
    write_file(t / "A.KPL", "OLD A\r\n");
    write_file(t / "[AB].KPL", "OLD [AB]\r\n");
    write_file(t / "wx/Q?.KPL", "OLD Q?\r\n");
    write_file(t / "wx/Q1.KPL", "OLD Q1\r\n");
    chmod((t / "wx/Q?.KPL").c_str(), 0666);
    chmod((t / "wx/Q1.KPL").c_str(), 0666);
    chmod((t / "wx").c_str(), 0333); // may be searched and written, not listed
    TempDir bin;
    const std::string keplu = reachable_copy(bin.path());
    ASSERT_NE(keplu, "");
    struct name_case {
        std::string name;
        bool asked; // there is an entry of that very name
        std::string untouched, content; // a file that keeps its content
    } cases[] = {
        {"L?.KPL", true, "L?.KPL", ""},
        {"[AB].KPL", true, "[AB].KPL", "OLD [AB]\r\n"},
        {"*.KPL", false, "A.KPL", "OLD A\r\n"},
        {"?.KPL", false, "A.KPL", "OLD A\r\n"},
        {"wx/Q?.KPL", true, "wx/Q?.KPL", "OLD Q?\r\n"},
        {"wx/Q*.KPL", false, "wx/Q1.KPL", "OLD Q1\r\n"},
    };
    for (const name_case &c : cases) {
        run_options o;
        o.args = {"-p" + (t / "tree"), "-f" + c.name};
        o.input = "n";
        o.cwd = t.path();
        o.binary = keplu;
        if (geteuid() == 0)
            o.in_child = become_nobody; // root lists every directory
        result r = run_keplu(o);
        if (r.status == 125)
            GTEST_SKIP() << "running as root, and the user nobody is not to be had";
        if (c.asked) {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question(c.name) + "n")) << c.name;
        } else {
            EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
            EXPECT_EQ(r.out.find("R)ename"), std::string::npos) << c.name;
        }
        chmod((t / "wx").c_str(), 0755);
        if (c.content.empty()) // the dangling link: no target made
            EXPECT_EQ(access((t / "target").c_str(), F_OK), -1) << c.name;
        else
            EXPECT_EQ(read_file(t / c.untouched), c.content) << c.name;
        chmod((t / "wx").c_str(), 0333);
    }
    chmod((t / "wx").c_str(), 0755);
}

TEST(Faults, AFewDescriptorsSearchTheWholeTree)
{
    TempDir t;
    const std::vector<std::string> want = make_levels(t, "tree", 8);
    // Standard input, output and error and the list take four: with five,
    // one directory at a time is open.
    for (int limit : {5, 6, 8, 12}) {
        unlink((t / "L.KPL").c_str());
        run_options o;
        o.args = {"-p" + (t / "tree"), "-f" + (t / "L.KPL")};
        o.cwd = t.path();
        o.shell = "ulimit -n " + std::to_string(limit) + "; exec \"$0\" \"$@\"";
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 0) << limit << ": " << r.err;
        EXPECT_EQ(sorted_lines(t / "L.KPL"), want) << limit;
    }
    // With none left: said so, never an empty list called done.  The list
    // is opened in the directory it was looked up in, which takes one of
    // the four, so it is the list that cannot be opened.
    unlink((t / "L.KPL").c_str());
    run_options o;
    o.args = {"-p" + (t / "tree"), "-f" + (t / "L.KPL")};
    o.cwd = t.path();
    o.shell = "ulimit -n 4; exec \"$0\" \"$@\"";
    result r = run_keplu(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + (t / "L.KPL") + ": Too many open files\n");
    EXPECT_EQ(r.out.find("総数"), std::string::npos);
}

TEST(Faults, AListThatMayBeWrittenButNotReadIsAppendedToAsItIs)
{
    TempDir t;
    chmod(t.path().c_str(), 0755);
    mkdir((t / "tree").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "tree/A.MDX", 1));
    TempDir bin;
    const std::string keplu = reachable_copy(bin.path());
    ASSERT_NE(keplu, "");
    const std::string found = t / "tree/A.MDX\r\n";
    // Its end cannot be read: nothing is guessed about it.
    for (const std::string old : {"OLD\r\n", "OLD\r\n\x1A", "OLD"}) {
        write_file(t / "L.KPL", old);
        chmod((t / "L.KPL").c_str(), 0200);
        if (geteuid() == 0 && chown((t / "L.KPL").c_str(), 65534, 65534) != 0)
            GTEST_SKIP() << "cannot give the list to the user nobody";
        run_options o;
        o.args = {"-p" + (t / "tree"), "-f" + (t / "L.KPL")};
        o.input = "a";
        o.cwd = t.path();
        o.binary = keplu;
        if (geteuid() == 0)
            o.in_child = become_nobody;
        result r = run_keplu(o);
        if (r.status == 125)
            GTEST_SKIP() << "running as root, and the user nobody is not to be had";
        EXPECT_EQ(r.status, 0) << show_bytes(old) << r.err;
        EXPECT_EQ(show_bytes(read_file(t / "L.KPL")), show_bytes(old + found)) << show_bytes(old);
    }
}

int pipe_read_end_non_blocking()
{
    return fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
}

TEST(Faults, InputLeftNonBlockingIsWaitedFor)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    // Another program has left the pipe's reading end non-blocking; the
    // answer comes a little later.
    run_options o;
    o.input = "a\n";
    o.input_after_us = 300000;
    o.cwd = t.path();
    o.in_child = [] { pipe_read_end_non_blocking(); };
    result r = run_keplu(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "KEPLU.KPL"), "OLD\r\n" + (t / "song.mdx\r\n"));
    EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question("KEPLU.KPL") + "a" + press_any_key +
                                            status_line(t.path()) + total(1)));
}

TEST(Faults, OnlyTheListFileItselfIsOfferedForDeletion)
{
    TempDir t;
    mkdir((t / "empty").c_str(), 0755);
    symlink("/dev/null", (t / "nulllink").c_str());
    mkfifo((t / "fifo").c_str(), 0644);
    bool device = mknod((t / "nulldev").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    // The fifo's reader, as another program would read it.
    std::thread reader([&] {
        int fd = open((t / "fifo").c_str(), O_RDONLY);
        char buf[64];
        while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    });
    // A link to a regular file is written through, never deleted: the link
    // is not the file.
    write_file(t / "target.kpl", "");
    symlink("target.kpl", (t / "filelink").c_str());
    std::vector<std::string> names = {"nulllink", "fifo", "filelink"};
    if (device)
        names.push_back("nulldev");
    for (const std::string &name : names) {
        // Overwritten, and nothing found.
        result r = run_keplu({{"-p" + (t / "empty"), "-f" + name}, "y\n", t.path()});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question(name) + "y" + press_any_key +
                                                status_line(t / "empty") + total(0)))
            << name;
        struct stat st;
        EXPECT_EQ(lstat((t / name).c_str(), &st), 0) << name;
    }
    int writer = open((t / "fifo").c_str(), O_WRONLY | O_NONBLOCK); // a reader still waiting ends
    if (writer >= 0)
        close(writer);
    reader.join();
    struct stat st;
    EXPECT_TRUE(stat((t / "nulllink").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
    EXPECT_TRUE(lstat((t / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat((t / "filelink").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(lstat((t / "target.kpl").c_str(), &st) == 0 && S_ISREG(st.st_mode));
    if (!device)
        GTEST_SKIP() << "no device node can be made here (needs root): tested through a link";
    EXPECT_TRUE(lstat((t / "nulldev").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
}

// What a delete offer deletes is checked when the answer is acted on, not
// before the question: another program may write to the list meanwhile,
// or put something else in its place.
TEST(Faults, ADeleteAnsweredLateDeletesOnlyTheEmptyListWritten)
{
    TempDir t;
    mkdir((t / "empty").c_str(), 0755);
    mkdir((t / "d").c_str(), 0755);
    mkdir((t / "d/sub").c_str(), 0755);
    mkdir((t / "d/other").c_str(), 0755);
    const std::string list = "d/sub/L.KPL";
    struct change_case {
        const char *what;
        std::function<void()> change; // while the question waits
        std::string kept;             // the file that must still be there
        std::string content;
    } cases[] = {
        {"two lines appended",
         [&] { std::ofstream(t / list, std::ios::app) << "ONE\r\nTWO\r\n"; }, list, "ONE\r\nTWO\r\n"},
        {"another file put in its place",
         [&] {
             write_file(t / "d/sub/new", "NEW\r\n");
             rename((t / "d/sub/new").c_str(), (t / list).c_str());
         },
         list, "NEW\r\n"},
        {"its directory swapped for a link",
         [&] {
             write_file(t / "d/other/L.KPL", "");
             rename((t / "d/sub").c_str(), (t / "d/real").c_str());
             symlink("other", (t / "d/sub").c_str());
         },
         "d/other/L.KPL", ""},
    };
    for (const change_case &c : cases) {
        run_options o;
        o.args = {"-p" + (t / "empty"), "-f" + list};
        o.cwd = t.path();
        o.answers = {{"Y)es N)o:", "y", c.change}};
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(show_bytes(r.out), show_bytes(press_any_key + status_line(t / "empty") + total(0) +
                                                delete_question(list) + "y"))
            << c.what;
        EXPECT_EQ(r.err, "Error: " + list + ": changed since it was written\n") << c.what;
        EXPECT_EQ(read_file(t / c.kept), c.content) << c.what;
        struct stat st;
        EXPECT_EQ(lstat((t / c.kept).c_str(), &st), 0) << c.what;
        if (access((t / "d/real").c_str(), F_OK) == 0) { // the list itself stays too
            EXPECT_EQ(access((t / "d/real/L.KPL").c_str(), F_OK), 0) << c.what;
            unlink((t / "d/sub").c_str());
            rename((t / "d/real").c_str(), (t / "d/sub").c_str());
        }
        unlink((t / list).c_str());
    }
}

// While one run waits at its delete question, its list stays locked: a
// second run that would append finds it so, and the first deletes only its
// own empty list.
TEST(Faults, ASecondRunCannotAppendWhileTheDeleteQuestionWaits)
{
    TempDir t;
    mkdir((t / "empty").c_str(), 0755);
    mkdir((t / "big").c_str(), 0755);
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(make_file(t / ("big/S" + std::to_string(i) + ".MDX"), 1));
    result second;
    run_options o;
    o.args = {"-p" + (t / "empty"), "-fshared.kpl"};
    o.cwd = t.path();
    o.answers = {{"Y)es N)o:", "y",
                  [&] { second = run_keplu({{"-pbig", "-fshared.kpl"}, "a\n", t.path()}); }}};
    result first = run_keplu(o);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: shared.kpl: locked by another process\n");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("shared.kplを削除しました"), std::string::npos) << show_bytes(first.out);
    EXPECT_EQ(access((t / "shared.kpl").c_str(), F_OK), -1);
}

// What the overwrite question asked about is what Y truncates: an entry put
// in its place while the question waits, or a directory of its path
// swapped for a link, is refused and left as it is.
TEST(Faults, AnOverwriteAnsweredLateActsOnTheFileAskedAbout)
{
    TempDir t;
    mkdir((t / "tree").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "tree/A.MDX", 1));
    mkdir((t / "d").c_str(), 0755);
    mkdir((t / "elsewhere").c_str(), 0755);
    const std::string secret = "SECRET\n";
    struct swap_case {
        const char *what;
        std::function<void()> swap; // while the question waits
        std::string hit;            // what the swap makes the name reach
    } cases[] = {
        {"the list replaced by a link",
         [&] {
             rename((t / "d/ALL.KPL").c_str(), (t / "d/ALL.OLD").c_str());
             symlink((t / "copy").c_str(), (t / "d/ALL.KPL").c_str());
         },
         "copy"},
        {"its directory replaced by a link",
         [&] {
             rename((t / "d").c_str(), (t / "d.old").c_str());
             symlink("elsewhere", (t / "d").c_str());
         },
         "elsewhere/ALL.KPL"},
    };
    for (const swap_case &c : cases) {
        write_file(t / "d/ALL.KPL", "OLD\r\n");
        write_file(t / "copy", secret);
        write_file(t / "elsewhere/ALL.KPL", secret);
        run_options o;
        o.args = {"-p" + (t / "tree"), "-fd/ALL.KPL"};
        o.cwd = t.path();
        o.answers = {{"R)ename:", "y", c.swap}};
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "Error: d/ALL.KPL: changed since it was looked up\n") << c.what;
        EXPECT_EQ(read_file(t / c.hit), secret) << c.what;
        if (access((t / "d.old").c_str(), F_OK) == 0) {
            EXPECT_EQ(read_file(t / "d.old/ALL.KPL"), "OLD\r\n") << c.what;
            unlink((t / "d").c_str());
            rename((t / "d.old").c_str(), (t / "d").c_str());
        } else {
            EXPECT_EQ(read_file(t / "d/ALL.OLD"), "OLD\r\n") << c.what;
            unlink((t / "d/ALL.KPL").c_str());
        }
    }
}

// With a descriptor or two for the walk, directories are opened again by
// their paths; a directory swapped for a link meanwhile, over and over by
// another process, is never followed out of the tree.
TEST(Faults, FewDescriptorsAndADirectorySwappedForALinkStayInTheTree)
{
    TempDir t;
    for (const std::string top : {"T/a", "outside/a"}) {
        const std::string mark = top == "T/a" ? "IN" : "OUTSIDE";
        for (int i = 0; i < 10; i++) {
            const std::string dir = t / (top + "/b/s" + std::to_string(i));
            ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
            for (int j = 0; j < 4; j++)
                ASSERT_TRUE(make_file(dir + "/" + mark + std::to_string(j) + ".MDX", 1));
        }
    }
    symlink((t / "outside/a").c_str(), (t / "T/alink").c_str());
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            renameat2(AT_FDCWD, (t / "T/a").c_str(), AT_FDCWD, (t / "T/alink").c_str(),
                      RENAME_EXCHANGE);
            usleep(500);
        }
    });
    int leaks = 0, runs = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         runs < 20 && std::chrono::steady_clock::now() < end; runs++) {
        unlink((t / "lo.kpl").c_str());
        run_options o;
        o.args = {"-pT", "-flo.kpl"};
        o.cwd = t.path();
        o.shell = "ulimit -n 5; exec \"$0\" \"$@\"";
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 0) << r.err;
        if (read_file(t / "lo.kpl").find("OUTSIDE") != std::string::npos)
            leaks++;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << "of " << runs << " runs";
}

// ---- Signals -------------------------------------------------------------------

TEST(Faults, ASignalKeepsEveryLineFoundBeforeIt)
{
    TempDir t;
    // Each dI/eJ holds one file and a few empty directories: once its status
    // line has been followed by another's, its line has been found.
    ASSERT_TRUE(make_grid(t / "tree", 40, 50, 1, 3));
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        unlink((t / "L.KPL").c_str());
        run_options o;
        o.args = {"-p" + (t / "tree"), "-f" + (t / "L.KPL")};
        o.cwd = t.path();
        o.signal = sig; // once the first status lines come through the pipe
        o.signal_after = "検索中…" + (t / "tree/d");
        result r = run_keplu(o);
        ASSERT_EQ(r.status, 128 + sig) << "the search ended before the signal came";
        std::string got = read_file(t / "L.KPL");
        EXPECT_TRUE(whole_lines(got)) << sig;
        std::vector<std::string> lines = crlf_lines(got);
        std::set<std::string> listed(lines.begin(), lines.end());
        EXPECT_EQ(listed.size(), lines.size()) << sig; // nothing twice
        std::vector<std::string> shown = directories_shown(r.out, t / "tree");
        ASSERT_GE(shown.size(), 2u) << sig;
        shown.pop_back(); // the one searched when the signal came may not be done
        for (const std::string &de : shown)
            EXPECT_EQ(listed.count(t / ("tree/" + de + "/s.mdx")), 1u) << sig << ": " << de;
    }
}

// ---- Other writers of the list ----------------------------------------------------

TEST(Faults, LinesAnotherProgramAppendsDuringTheRunAreKept)
{
    TempDir t;
    std::set<std::string> found;
    ASSERT_TRUE(make_grid(t / "tree", 30, 60, 1, 3));
    for (int i = 0; i < 30; i++)
        for (int j = 0; j < 60; j++)
            found.insert(t / ("tree/d" + std::to_string(i) + "/e" + std::to_string(j) + "/s.mdx"));
    write_file(t / "L.KPL", "OLD\r\n");
    write_file(t / "writing", "");
    // A shell appends numbered lines the whole time keplu appends its own.
    write_file(t / "other.sh", "i=0\n"
                               "while [ -e writing ]; do\n"
                               "  i=$((i+1))\n"
                               "  printf 'OTHER%d\\r\\n' $i >>L.KPL\n"
                               "done\n"
                               "echo $i >count\n");
    std::thread other([&] { (void)std::system(("cd '" + t.path() + "' && sh other.sh").c_str()); });
    while (read_file(t / "L.KPL") == "OLD\r\n")
        usleep(1000); // the other writer has begun
    result r = run_keplu({{"-p" + (t / "tree"), "-fL.KPL"}, "a", t.path()});
    unlink((t / "writing").c_str());
    other.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string got = read_file(t / "L.KPL");
    EXPECT_TRUE(whole_lines(got));
    std::vector<std::string> lines = crlf_lines(got);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "OLD");
    const int others = atoi(read_file(t / "count").c_str());
    std::set<std::string> want = found;
    want.insert("OLD");
    for (int i = 1; i <= others; i++)
        want.insert("OTHER" + std::to_string(i));
    std::set<std::string> have(lines.begin(), lines.end());
    EXPECT_EQ(have.size(), lines.size()); // nothing twice
    EXPECT_EQ(have, want) << "lost or glued lines";
}

// ---- Trees that fight back -------------------------------------------------------

TEST(Faults, ADeepTreeIsSearchedOnlyAsDeepAsALineCanReach)
{
    TempDir t;
    // 2,000 levels: far past any path of 79 characters, and past PATH_MAX.
    int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
        int inner = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(inner, 0);
        if (i % 10 == 0) {
            int f = openat(inner, "x.mdx", O_WRONLY | O_CREAT, 0644);
            close(f);
        }
        close(fd);
        fd = inner;
    }
    close(fd);
    result r = run_keplu({{"-p" + t.path(), "-f" + (t / "L.KPL")}, "", t.path()});
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> got = crlf_lines(read_file(t / "L.KPL"));
    ASSERT_FALSE(got.empty());
    for (const std::string &line : got)
        EXPECT_LT(line.size(), 78u);
    // Every listable one, and no directory entered deeper than a line can reach.
    std::string deepest;
    for (std::string p = t.path() + "/d"; p.size() + 5 < 78; p += "/d")
        deepest = p;
    size_t longest_status = 0;
    for (size_t p = 0; (p = r.out.find("検索中…", p)) != std::string::npos; p++) {
        size_t start = p + std::string("検索中…").size();
        longest_status = std::max(longest_status, r.out.find('\r', start) - start);
    }
    EXPECT_EQ(longest_status, deepest.size());
}

TEST(Faults, AHugeDirectoryKeepsMemoryFlat)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is no measure of the program's own";
#endif
    TempDir t;
    mkdir((t / "small").c_str(), 0755);
    mkdir((t / "huge").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "small/a.mdx", 1));
    for (int i = 0; i < 100000; i++) {
        int fd = open((t / ("huge/f" + std::to_string(i) + (i % 50 ? ".txt" : ".mdx"))).c_str(),
                      O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    result small = run_keplu({{"-p" + (t / "small"), "-f" + (t / "S.KPL")}, "", t.path()});
    result huge = run_keplu({{"-p" + (t / "huge"), "-f" + (t / "H.KPL")}, "", t.path()});
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(huge.status, 0);
    EXPECT_EQ(crlf_lines(read_file(t / "H.KPL")).size(), 2000u);
    EXPECT_LT(huge.max_rss_kb - small.max_rss_kb, 1024) << huge.max_rss_kb << " " << small.max_rss_kb;
}

TEST(Faults, LinksLoopsAndStrangeNames)
{
    TempDir t;
    mkdir((t / "sub").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "sub/ok.mdx", 1));
    symlink("..", (t / "sub/up").c_str());
    symlink(".", (t / "sub/self").c_str());
    symlink("/", (t / "root").c_str());
    symlink(t.path().c_str(), (t / "sub/loop").c_str());
    const std::string bad_utf8 = "\xff\xfe\x80.mdx", sjis = "\x95\x5c.mdx";
    ASSERT_TRUE(make_file(t / bad_utf8, 1));
    ASSERT_TRUE(make_file(t / sjis, 1));
    ASSERT_TRUE(make_file(t / "line\nfeed.mdx", 1));
    ASSERT_TRUE(make_file(t / "tab\t.mdx", 1));
    ASSERT_TRUE(make_file(t / "esc\x1b[2J.mdx", 1));
    ASSERT_TRUE(make_file(t / (std::string(251, 'n') + ".mdx"), 1)); // 255 bytes
    ASSERT_TRUE(make_file(t / "huge.mdx", 3LL << 30));             // sparse 3 GiB

    for (const char *limit : {"-s64", "-s2097151", "-s99999999999"}) {
        result r = run_keplu({{"-p" + t.path(), "-f" + (t / "L.KPL"), limit}, "", t.path()});
        EXPECT_EQ(r.status, 0) << limit;
        std::vector<std::string> got = crlf_lines(read_file(t / "L.KPL"));
        std::set<std::string> want = {t / "sub/ok.mdx", t / bad_utf8, t / sjis};
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << limit;
        EXPECT_EQ(got.size(), want.size()) << limit; // nothing twice through the links
        unlink((t / "L.KPL").c_str());
    }
}

TEST(Faults, ATreeChangingUnderTheSearch)
{
    TempDir t;
    for (int d = 0; d < 20; d++) {
        mkdir((t / ("d" + std::to_string(d))).c_str(), 0755);
        for (int f = 0; f < 50; f++)
            ASSERT_TRUE(make_file(t / ("d" + std::to_string(d) + "/f" + std::to_string(f) + ".mdx"), 1));
    }
    // d0/sw and d0/swlink trade places all the time: one a directory of the
    // tree, the other a link to a directory outside it.
    TempDir outside;
    ASSERT_TRUE(make_file(outside / "ESCAPED.mdx", 1));
    mkdir((t / "d0/sw").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "d0/sw/in.mdx", 1));
    symlink(outside.path().c_str(), (t / "d0/swlink").c_str());
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned n = 0; !stop; n++) {
            renameat2(AT_FDCWD, (t / "d0/sw").c_str(), AT_FDCWD, (t / "d0/swlink").c_str(),
                      RENAME_EXCHANGE);
            std::string d = t / ("d" + std::to_string(n % 20));
            std::string f = d + "/f" + std::to_string(n % 50) + ".mdx";
            unlink(f.c_str());
            std::string tmp = d + "/new" + std::to_string(n % 7);
            mkdir(tmp.c_str(), 0755);
            make_file(tmp + "/x.mdx", 1);
            unlink((tmp + "/x.mdx").c_str());
            rmdir(tmp.c_str());
            make_file(f, 1);
        }
    });
    const std::string list = "/tmp/keplu-churn-" + std::to_string(getpid());
    for (int i = 0; i < 20; i++) {
        unlink(list.c_str());
        result r = run_keplu({{"-p" + t.path(), "-f" + list}, "", t.path()});
        EXPECT_EQ(r.status, 0) << i;
        std::string got = read_file(list);
        EXPECT_TRUE(whole_lines(got)) << i;
        for (const std::string &line : crlf_lines(got)) {
            EXPECT_EQ(line.rfind(t.path() + "/d", 0), 0u) << line;
            EXPECT_EQ(line.find("ESCAPED"), std::string::npos) << line; // a link was followed
        }
    }
    stop = true;
    churn.join();
    unlink(list.c_str());
}

TEST(Faults, AnUnreadableDirectoryGivesNoEntries)
{
    TempDir t;
    chmod(t.path().c_str(), 0755);
    mkdir((t / "open").c_str(), 0755);
    mkdir((t / "shut").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "open/a.mdx", 1));
    ASSERT_TRUE(make_file(t / "shut/b.mdx", 1));
    mkdir((t / "lists").c_str(), 0777);
    chmod((t / "lists").c_str(), 0777);
    chmod((t / "shut").c_str(), 0);
    run_options o;
    o.args = {"-p" + t.path(), "-f" + (t / "lists/L.KPL")};
    o.cwd = t.path();
    TempDir bin;
    o.binary = reachable_copy(bin.path());
    ASSERT_NE(o.binary, "");
    // Root reads every directory: the case needs an ordinary user.
    if (geteuid() == 0)
        o.in_child = become_nobody;
    result r = run_keplu(o);
    chmod((t / "shut").c_str(), 0755);
    if (r.status == 125)
        GTEST_SKIP() << "running as root, and the user nobody is not to be had";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "lists/L.KPL"), t / "open/a.mdx\r\n");
}

// ---- Bad answers ---------------------------------------------------------------

TEST(Faults, RandomBytesAtTheQuestionsThroughAPipe)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    std::mt19937 random(20261220); // fixed: the same bytes on every run
    for (int i = 0; i < 300; i++) {
        const std::string old = "OLD\r\n";
        write_file(t / "KEPLU.KPL", old);
        std::set<std::string> before = names_in(t.path());
        std::string input;
        for (int n = random() % 300; n > 0; n--) {
            char c = (char)(random() % 256);
            input += c == '/' ? '.' : c; // a typed name stays in this folder
        }
        if (i % 3 == 0 && !input.empty())
            input[0] = "yYaArR"[i % 6]; // an answer that lets the run go on
        result r = run_keplu({{}, input, t.path()});
        ASSERT_TRUE(r.status == 0 || r.status == 1) << i << ": " << r.status;
        std::string now = read_file(t / "KEPLU.KPL");
        char first = input.empty() ? 0 : input[0];
        if (!strchr("yYaArR", first) || first == 0) {
            EXPECT_EQ(r.status, 1) << i << ": " << show_bytes(input.substr(0, 8));
            EXPECT_EQ(now, old) << i; // refused: untouched
            EXPECT_EQ(names_in(t.path()), before) << i;
        }
        if (first == 'a' || first == 'A') {
            EXPECT_EQ(now.substr(0, old.size()), old) << i;
        }
        if (first == 'r' || first == 'R') {
            EXPECT_EQ(now, old) << i; // another name was asked for
        }
        EXPECT_TRUE(whole_lines(now)) << i;
        for (const std::string &name : names_in(t.path())) {
            if (before.count(name))
                continue;
            for (const std::string &line : crlf_lines(read_file(t / name))) // a new list
                EXPECT_EQ(line, t / "song.mdx") << i;
        }
        for (const std::string &name : names_in(t.path()))
            if (!before.count(name))
                unlink((t / name).c_str());
    }
}

TEST(Faults, EndOfInputAtEveryPointOfADialogue)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    // Rename, to a name that exists too, then append to that one.
    const std::string dialogue = "r\r\n" + std::string(5000, 'x') + "\nTAKEN.KPL\r\na\r\n";
    // Every point near the answers, every 250th inside the long line.
    std::set<size_t> cuts;
    for (size_t cut = 0; cut <= dialogue.size(); cut++)
        if (cut < 10 || cut % 250 == 0 || cut + 20 > dialogue.size())
            cuts.insert(cut);
    ASSERT_EQ(cuts.size(), 10u + 19 + 20);
    for (size_t cut : cuts) {
        write_file(t / "KEPLU.KPL", "OLD\r\n");
        write_file(t / "TAKEN.KPL", "TAKEN\r\n");
        result r = run_keplu({{}, dialogue.substr(0, cut), t.path()});
        std::string taken = read_file(t / "TAKEN.KPL");
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), "OLD\r\n") << cut;
        bool appended = cut >= dialogue.size() - 2; // the "a" came
        EXPECT_EQ(r.status, appended ? 0 : 1) << cut;
        EXPECT_EQ(taken, appended ? "TAKEN\r\n" + (t / "song.mdx\r\n") : "TAKEN\r\n") << cut;
        EXPECT_EQ(names_in(t.path()).size(), 5u) << cut; // ".", "..", and the three files
    }
}

TEST(Faults, AMegabyteLongNameIsRefusedAndAskedAgain)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    result r = run_keplu({{}, "r" + std::string(1 << 20, 'L') + "\nNEW.KPL\n", t.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "NEW.KPL"), t / "song.mdx\r\n");
    size_t prompts = 0;
    for (size_t p = 0; (p = r.out.find(name_prompt, p)) != std::string::npos; p++)
        prompts++;
    EXPECT_EQ(prompts, 2u);
}

// ---- Slips of a new user -----------------------------------------------------

TEST(Faults, ASlipIsSaidPlainlyAndNoListIsTouched)
{
    TempDir t;
    chmod(t.path().c_str(), 0755);
    mkdir((t / "tree").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "tree/song.mdx", 1));
    mkdir((t / "closed").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "closed/song.mdx", 1));
    chmod((t / "closed").c_str(), 0);
    ASSERT_TRUE(make_file(t / "afile", 1));
    ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
    mkdir((t / "lists").c_str(), 0755);
    write_file(t / "lists/RO.KPL", "OLD\r\n");
    chmod((t / "lists/RO.KPL").c_str(), 0444);
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    const std::set<std::string> before = names_in(t.path());
    TempDir bin;
    const std::string keplu = reachable_copy(bin.path());
    ASSERT_NE(keplu, "");
    const std::string version = std::string("keplu ") + KEPLU_VERSION + "\n";
    const struct {
        std::vector<std::string> args;
        bool as_nobody; // root may read and write everything
        int status;
        std::string out, err;
    } cases[] = {
        // Start paths that cannot be searched: said before any question.
        {{"-pmissing"}, false, 1, "", "Error: missing: No such file or directory\n"},
        {{"-pafile"}, false, 1, "", "Error: afile: Not a directory\n"},
        {{"-pafile/"}, false, 1, "", "Error: afile/: Not a directory\n"},
        {{"-pclosed"}, true, 1, "", "Error: closed: Permission denied\n"},
        {{"-pdangling"}, false, 1, "", "Error: dangling: No such file or directory\n"},
        {{"-p" + (t / "missing")}, false, 1, "", "Error: " + (t / "missing") + ": No such file or directory\n"},
        {{"-pmis\x1b]0;x\asing"}, false, 1, "", "Error: mis?]0;x?sing: No such file or directory\n"},
        // -s with no number at all.
        {{"-ptree", "-s"}, false, 1, usage_text, ""},
        {{"-ptree", "-sabc"}, false, 1, usage_text, ""},
        {{"-ptree", "-sk"}, false, 1, usage_text, ""},
        {{"-ptree", "-size=100"}, false, 1, usage_text, ""},
        // What scripts and habits ask of any command.
        {{"--help"}, false, 0, usage_text, ""},
        {{"-ptree", "--version"}, false, 0, version, ""},
        {{"--versions"}, false, 1, usage_text, ""},
        {{"--"}, false, 1, usage_text, ""},
        // List files that cannot be written are named.
        {{"-ptree", "-fnodir/L.KPL"}, false, 1, "",
         "Error: nodir/L.KPL: No such file or directory\n"},
        {{"-ptree", "-flists/RO.KPL"}, true, 1, overwrite_question("lists/RO.KPL") + "y",
         "Error: lists/RO.KPL: Permission denied\n"},
        {{"-ptree", "-flists/R\x1b[2J.KPL"}, true, 1, "",
         "Error: lists/R?[2J.KPL: Permission denied\n"},
    };
    for (const auto &c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        run_options o;
        o.args = c.args;
        o.input = "y";
        o.cwd = t.path();
        o.binary = keplu;
        if (c.as_nobody && geteuid() == 0)
            o.in_child = become_nobody;
        result r = run_keplu(o);
        if (r.status == 125)
            GTEST_SKIP() << "running as root, and the user nobody is not to be had";
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_EQ(show_bytes(r.out), show_bytes(c.out)) << label;
        EXPECT_EQ(show_bytes(r.err), show_bytes(c.err)) << label;
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), "OLD\r\n") << label;
        EXPECT_EQ(read_file(t / "lists/RO.KPL"), "OLD\r\n") << label;
        EXPECT_EQ(names_in(t.path()), before) << label;
        EXPECT_EQ(names_in(t / "lists"), (std::set<std::string>{".", "..", "RO.KPL"})) << label;
    }
    chmod((t / "closed").c_str(), 0755);
}

} // namespace
