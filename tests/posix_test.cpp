// The POSIX layer on real temporary trees: wildcards, attributes, sizes,
// links, the current directory and the list file.
#include "../platform/platform.h"
#include "../platform/posix.h"
#include "../platform/wildcard.h"
#include "files.h"
#include "run_program.h"
#include "show_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

struct seen {
    int attrib;
    long long size;
};

// Every entry a search of pattern gives, by name.
std::map<std::string, seen> search_all(const std::string &pattern)
{
    std::map<std::string, seen> out;
    find_entry e;
    for (int rc = find_first(pattern.c_str(), ATTR_ALL, &e); rc == 0; rc = find_next(&e))
        out[entry_name(&e)] = {entry_attrib(&e), entry_size(&e)};
    find_close(&e);
    return out;
}

TEST(Posix, DosWildcards)
{
    struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*.*", "SONG.MDX", true},    {"*.*", "README", true},     {"*.*", ".", true},
        {"*.*", "..", true},          {"*.*", ".hidden", true},    {"*.MDX", "A.MDX", true},
        {"*.MDX", "A.mdx", false},    {"*.MDX", "A.MDX.BAK", false}, {"?.MDX", "A.MDX", true},
        {"?.MDX", "AB.MDX", false},   {"A?C", "ABC", true},        {"A?C", "AC", false},
        {"KEPLU.KPL", "KEPLU.KPL", true}, {"KEPLU.KPL", "keplu.kpl", false},
        {"KEPLU.*", "KEPLU", true},   {"KEPLU.*", "KEPLUX", false}, {"*", "anything.x", true},
        {"a*b*c", "aXXbYYc", true},   {"a*b*c", "aXXbYY", false},  {"", "", true},
        {"", "x", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Posix, EntriesCarryDosAttributesAndSizes)
{
    TempDir t;
    mkdir((t / "dir").c_str(), 0755);
    mkdir((t / ".hiddendir").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "AT.MDX", 65536));
    ASSERT_TRUE(make_file(t / "over.mdx", 65537));
    ASSERT_TRUE(make_file(t / ".hidden.mdx", 1));
    make_file(t / "big.mdx", 3LL << 30); // beyond the signed 32-bit range
    symlink("AT.MDX", (t / "link.mdx").c_str());
    symlink("dir", (t / "dirlink").c_str());
    symlink(t.path().c_str(), (t / "loop").c_str());
    symlink("nowhere", (t / "dangling.mdx").c_str());
    mkfifo((t / "fifo.mdx").c_str(), 0644);

    std::map<std::string, seen> got = search_all(t / "*.*");
    std::map<std::string, seen> want = {
        {".", {FA_DIREC, 0}},
        {"..", {FA_DIREC, 0}},
        {"dir", {FA_DIREC, 0}},
        {".hiddendir", {FA_DIREC | FA_HIDDEN, 0}},
        {"AT.MDX", {0, 65536}},
        {"over.mdx", {0, 65537}},
        {".hidden.mdx", {FA_HIDDEN, 1}},
        {"big.mdx", {0, 3LL << 30}},
        {"link.mdx", {0, 65536}}, // judged by its target
        {"fifo.mdx", {0, 0}},
        // a link to a directory and a dangling link are not shown
    };
    ASSERT_EQ(got.size(), want.size());
    for (auto &[name, w] : want) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_EQ(got[name].attrib, w.attrib) << name;
        EXPECT_EQ(got[name].size, w.size) << name;
    }
}

TEST(Posix, PatternsAndPathsOfASearch)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "A.MDX", 1));
    ASSERT_TRUE(make_file(t / "B.MDX", 1));
    ASSERT_TRUE(make_file(t / "a.mdx", 1));
    ASSERT_TRUE(make_file(t / "README", 1));
    EXPECT_EQ(search_all(t / "?.MDX").size(), 2u);
    EXPECT_EQ(search_all(t / "README").size(), 1u);
    EXPECT_EQ(search_all(t / "NOPE").size(), 0u);
    EXPECT_EQ(search_all(t / "nodir/*.*").size(), 0u);
    EXPECT_EQ(search_all(t.path() + "/").size(), 0u); // an empty name matches nothing
    EXPECT_GT(search_all("/*.*").count("tmp"), 0u);

    // No directory part: the current directory.
    char old[PATH_MAX];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    EXPECT_EQ(search_all("*.*").size(), 6u);
    ASSERT_EQ(chdir(old), 0);
}

TEST(Posix, ANameWithoutWildcardsIsLookedUpItself)
{
    TempDir t;
    mkdir((t / "dir").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "file", 7));
    mkfifo((t / "fifo").c_str(), 0644);
    symlink("dir", (t / "dirlink").c_str());
    symlink("nowhere", (t / "dangling").c_str());
    const struct {
        const char *name;
        int attrib;
    } cases[] = {{"file", 0}, {"dir", FA_DIREC}, {"fifo", 0}, {"dirlink", 0}, {"dangling", 0}};
    for (auto &c : cases) {
        std::map<std::string, seen> got = search_all(t / c.name);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got.begin()->first, c.name);
        EXPECT_EQ(got.begin()->second.attrib, c.attrib) << c.name;
    }
    EXPECT_EQ(search_all(t / "file").begin()->second.size, 7);
    EXPECT_EQ(search_all(t / "none").size(), 0u);
    // A directory that may be searched but not read (root reads every one).
    chmod(t.path().c_str(), 0311);
    EXPECT_EQ(search_all(t / "file").size(), 1u);
    chmod(t.path().c_str(), 0755);
}

TEST(Posix, ALinkPutInPlaceOfADirectoryIsNotFollowed)
{
    TempDir t, outside;
    mkdir((t / "sub").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "sub/IN.MDX", 1));
    ASSERT_TRUE(make_file(outside / "OUT.MDX", 1));
    find_entry parent;
    ASSERT_EQ(find_first((t / "*.*").c_str(), ATTR_ALL, &parent), 0);
    while (std::string(entry_name(&parent)) != "sub")
        ASSERT_EQ(find_next(&parent), 0);
    EXPECT_EQ(entry_attrib(&parent), FA_DIREC);
    // Read as a directory; swapped for a link before it is entered.
    ASSERT_EQ(rename((t / "sub").c_str(), (t / "was").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (t / "sub").c_str()), 0);
    EXPECT_EQ(search_all(t / "sub/*.*").size(), 0u);
    find_close(&parent);
    // Where a search starts, a link is the user's own choice: followed.
    EXPECT_EQ(search_all(t / "sub/*.*").count("OUT.MDX"), 1u);
}

// Runs body in a child that may open only `spare` descriptors more; the
// child's exit status, 0 when body found everything as it should.
int with_spare_descriptors(int spare, int (*body)(const std::string &), const std::string &dir)
{
    pid_t pid = fork();
    if (pid == 0) {
        int probe = open("/dev/null", O_RDONLY); // the lowest free descriptor
        close(probe);
        struct rlimit r = {(rlim_t)(probe + spare), (rlim_t)(probe + spare)};
        setrlimit(RLIMIT_NOFILE, &r);
        _exit(body(dir));
    }
    int status;
    waitpid(pid, &status, 0);
    return exit_code(status);
}

// The names a search of dir/*.* gives, searching each subdirectory's
// entries in the middle of it, as the program does.
std::string walk(const std::string &dir)
{
    std::string names;
    find_entry e;
    for (int rc = find_first((dir + "/*.*").c_str(), ATTR_ALL, &e); rc == 0; rc = find_next(&e)) {
        std::string name = entry_name(&e);
        if (name == "." || name == "..")
            continue;
        if (entry_attrib(&e) == FA_DIREC)
            names += "[" + walk(dir + "/" + name) + "]";
        names += name + " ";
    }
    find_close(&e);
    return names;
}

TEST(Posix, ADescriptorGivenBackIsTakenUpWhereItWas)
{
    TempDir t;
    std::string d = t / "a";
    mkdir(d.c_str(), 0755);
    for (int i = 0; i < 3; i++) {
        d += "/b";
        mkdir(d.c_str(), 0755);
        ASSERT_TRUE(make_file(d + "/F" + std::to_string(i), 1));
    }
    for (int i = 0; i < 2000; i++) // more entries than one read takes
        ASSERT_TRUE(make_file(t / ("a/n" + std::to_string(i)), 1));
    const std::string all = walk(t / "a");
    ASSERT_EQ(std::count(all.begin(), all.end(), ' '), 2000 + 3 + 3);
    // One descriptor for the whole walk: each level gives its own back to
    // the next one down and takes it up again on the way back.
    static std::string want;
    want = all;
    EXPECT_EQ(with_spare_descriptors(1, [](const std::string &dir) { return walk(dir) == want ? 0 : 1; },
                                     t / "a"),
              0);
    // None at all: the walk ends and says why, status 1.
    EXPECT_EQ(with_spare_descriptors(0, [](const std::string &dir) { return walk(dir).empty() ? 2 : 3; },
                                     t / "a"),
              1);
}

TEST(Posix, ADirectoryReplacedWhileItsDescriptorWasGivenBackHasNoMoreEntries)
{
    TempDir t;
    mkdir((t / "a").c_str(), 0755);
    mkdir((t / "a/sub").c_str(), 0755);
    mkdir((t / "other").c_str(), 0755);
    for (int i = 0; i < 2000; i++) {
        ASSERT_TRUE(make_file(t / ("a/n" + std::to_string(i)), 1));
        ASSERT_TRUE(make_file(t / ("other/STRANGER" + std::to_string(i)), 1));
    }
    static std::string top;
    top = t.path();
    int status = with_spare_descriptors(1, [](const std::string &dir) {
        find_entry outer, inner;
        if (find_first((dir + "/*.*").c_str(), ATTR_ALL, &outer) != 0)
            return 2;
        while (std::string(entry_name(&outer)) != "sub")
            if (find_next(&outer) != 0)
                return 3;
        // The inner search takes the only descriptor; meanwhile the outer
        // directory is put aside and another stands in its place.
        int inner_rc = find_first((dir + "/sub/*.*").c_str(), ATTR_ALL, &inner);
        find_close(&inner);
        if (inner_rc != 0 || rename(dir.c_str(), (top + "/aside").c_str()) != 0 ||
            rename((top + "/other").c_str(), dir.c_str()) != 0)
            return 4;
        for (int rc = find_next(&outer); rc == 0; rc = find_next(&outer))
            if (std::string(entry_name(&outer)).rfind("STRANGER", 0) == 0 && entry_size(&outer) == 1)
                return 5; // an entry of the other directory
        find_close(&outer);
        return 0;
    }, t / "a");
    EXPECT_EQ(status, 0);
}

TEST(Posix, SearchesNestAndEndedSearchesFreeTheirPlace)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "X", 1));
    // Far more searches than can be open at once, each ended: none runs out.
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(search_all(t / "*.*").size(), 3u) << i;
    // Nested searches each keep their own place.
    find_entry outer, inner;
    ASSERT_EQ(find_first((t / "*.*").c_str(), ATTR_ALL, &outer), 0);
    int outer_count = 1;
    do {
        int inner_count = 0;
        for (int rc = find_first((t / "*.*").c_str(), ATTR_ALL, &inner); rc == 0;
             rc = find_next(&inner))
            inner_count++;
        find_close(&inner);
        EXPECT_EQ(inner_count, 3);
    } while (find_next(&outer) == 0 && ++outer_count);
    find_close(&outer);
    EXPECT_EQ(outer_count, 3);
}

TEST(Posix, CurrentDirectoryFitsOrFailsUntouched)
{
    char old[PATH_MAX];
    ASSERT_TRUE(getcwd(old, sizeof old));
    TempDir t;
    char buf[80];

    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(current_dir(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "/");

    ASSERT_EQ(chdir(t.path().c_str()), 0);
    ASSERT_EQ(current_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), t.path());

    // A directory whose absolute path needs exactly 79 characters fits; 80 do not.
    std::string fits = t.path() + "/" + std::string(79 - t.path().size() - 1, 'f');
    std::string over = t.path() + "/" + std::string(80 - t.path().size() - 1, 'o');
    mkdir(fits.c_str(), 0755);
    mkdir(over.c_str(), 0755);
    ASSERT_EQ(chdir(fits.c_str()), 0);
    ASSERT_EQ(current_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), fits);
    ASSERT_EQ(chdir(over.c_str()), 0);
    std::fill(buf, buf + sizeof buf, 'U');
    EXPECT_NE(current_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(80, 'U'));
    ASSERT_EQ(chdir(old), 0);
}

TEST(Posix, ListLinesEndInCrLf)
{
    TempDir t;
    list_stream *s = list_open((t / "L.KPL").c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_write(s, "/a/SONG.MDX\n"), 0);
    EXPECT_EQ(list_write(s, "/b/X.MDX\n"), 0);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_EQ(read_file(t / "L.KPL"), "/a/SONG.MDX\r\n/b/X.MDX\r\n");

    // "w" truncates what was there.
    s = list_open((t / "L.KPL").c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_EQ(read_file(t / "L.KPL"), "");
}

TEST(Posix, AppendingMendsTheOldEndOnlyWhenALineIsWritten)
{
    struct {
        const char *what;
        std::string old;
        bool write;
        std::string want;
    } cases[] = {
        {"after whole lines", "A\r\n", true, "A\r\nNEW\r\n"},
        {"after a last line without its end", "A\r\nB", true, "A\r\nB\r\nNEW\r\n"},
        {"over a DOS end-of-file mark", "A\r\n\x1A", true, "A\r\nNEW\r\n"},
        {"over a mark behind an unended line", "A\x1A", true, "A\r\nNEW\r\n"},
        {"to an empty file", "", true, "NEW\r\n"},
        {"nothing written: the old list stays as it was", "A\r\nB\x1A", false, "A\r\nB\x1A"},
    };
    for (auto &c : cases) {
        TempDir t;
        write_file(t / "L.KPL", c.old);
        list_stream *s = list_open((t / "L.KPL").c_str(), "a");
        ASSERT_TRUE(s) << c.what;
        if (c.write) {
            EXPECT_EQ(list_write(s, "NEW\n"), 0) << c.what;
        }
        EXPECT_EQ(list_close(s), 0) << c.what;
        EXPECT_EQ(show_bytes(read_file(t / "L.KPL")), show_bytes(c.want)) << c.what;
    }
    TempDir t;
    list_stream *s = list_open((t / "NEW.KPL").c_str(), "a"); // "a" creates too
    ASSERT_TRUE(s);
    EXPECT_EQ(list_write(s, "X\n"), 0);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_EQ(read_file(t / "NEW.KPL"), "X\r\n");
}

TEST(Posix, AListAnotherRunWritesIsNotTouched)
{
    TempDir t;
    write_file(t / "L.KPL", "OTHER\r\n");
    int other = open((t / "L.KPL").c_str(), O_RDONLY);
    ASSERT_EQ(flock(other, LOCK_EX), 0); // as another keplu holds it
    for (const char *mode : {"w", "a"}) {
        EXPECT_EQ(list_open((t / "L.KPL").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(read_file(t / "L.KPL"), "OTHER\r\n") << mode; // not even emptied
    }
    close(other);
    list_stream *s = list_open((t / "L.KPL").c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_EQ(read_file(t / "L.KPL"), "");
}

TEST(Posix, OnlyTheRegularFileTheListWentToIsDeletable)
{
    TempDir t;
    const std::string list = t / "L.KPL";
    list_stream *s = list_open(list.c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_NE(list_deletable(s, list.c_str()), 0);
    symlink(list.c_str(), (t / "link").c_str());
    EXPECT_EQ(list_deletable(s, (t / "link").c_str()), 0); // the link is not the file
    EXPECT_EQ(list_deletable(s, (t / "other").c_str()), 0);
    // Another file put in its place since.
    ASSERT_TRUE(make_file(t / "new", 0));
    ASSERT_EQ(rename((t / "new").c_str(), list.c_str()), 0);
    EXPECT_EQ(list_deletable(s, list.c_str()), 0);
    // A device, a fifo.
    symlink("/dev/null", (t / "null").c_str());
    s = list_open((t / "null").c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_close(s), 0);
    EXPECT_EQ(list_deletable(s, (t / "null").c_str()), 0);
    EXPECT_EQ(list_deletable(s, "/dev/null"), 0);
}

// What the offer found is checked again when the answer is acted on.
TEST(Posix, TheListIsDeletedOnlyWhileStillTheEmptyFileWritten)
{
    TempDir t;
    const std::string list = t / "L.KPL";
    struct change_case {
        const char *what;
        void (*change)(const std::string &list);
        int result;
    } cases[] = {
        {"unchanged", [](const std::string &) {}, 0},
        {"lines added by another writer",
         [](const std::string &l) { std::ofstream(l, std::ios::app) << "OTHER\r\n"; }, DELETE_REFUSED},
        {"another file put in its place",
         [](const std::string &l) {
             write_file(l + ".new", "");
             rename((l + ".new").c_str(), l.c_str());
         },
         DELETE_REFUSED},
        {"deleted already", [](const std::string &l) { unlink(l.c_str()); }, DELETE_REFUSED},
    };
    for (const change_case &c : cases) {
        unlink(list.c_str());
        list_stream *s = list_open(list.c_str(), "w");
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(list_close(s), 0) << c.what;
        ASSERT_NE(list_deletable(s, list.c_str()), 0) << c.what;
        c.change(list);
        bool there = access(list.c_str(), F_OK) == 0;
        EXPECT_EQ(list_delete(s, list.c_str()), c.result) << c.what;
        EXPECT_EQ(access(list.c_str(), F_OK) == 0, there && c.result != 0) << c.what;
    }
}

// Until the process ends, the closed list stays locked: no other run adds
// lines that a delete would take with it.
TEST(Posix, AClosedListStaysLocked)
{
    TempDir t;
    list_stream *s = list_open((t / "L.KPL").c_str(), "w");
    ASSERT_TRUE(s);
    EXPECT_EQ(list_close(s), 0);
    int other = open((t / "L.KPL").c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
}

// The program's own start-up, in a child, with standard input and output
// away from any terminal the tests were started from.
void quiet_start()
{
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1);
    close(null);
    posix_start();
}

// Writes lines of 30 bytes (with CR LF) in a child whose files may not
// grow past limit bytes; the child's exit status says what the layer said.
int write_with_size_limit(const std::string &path, long limit, int lines)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct rlimit r = {(rlim_t)limit, (rlim_t)limit};
        setrlimit(RLIMIT_FSIZE, &r);
        quiet_start();
        list_stream *s = list_open(path.c_str(), "w");
        if (!s)
            _exit(3);
        for (int i = 0; i < lines; i++)
            if (list_write(s, "/music/collection/SONG00.MDX\n"))
                _exit(1);
        _exit(list_close(s) ? 2 : 0);
    }
    int status;
    waitpid(pid, &status, 0);
    return exit_code(status);
}

TEST(Posix, AFullFileIsAFailureAndKeepsOnlyWholeLines)
{
    TempDir t;
    // The limit falls inside a line, and inside the layer's buffer.
    for (long limit : {45L, 1000L, 20000L}) {
        int status = write_with_size_limit(t / "L.KPL", limit, 2000);
        EXPECT_TRUE(status == 1 || status == 2) << limit;
        std::string got = read_file(t / "L.KPL");
        EXPECT_EQ(got.size() % 30, 0u) << limit;
        EXPECT_LE((long)got.size(), limit);
        EXPECT_GT((long)got.size(), limit - 30);
    }
    EXPECT_EQ(write_with_size_limit(t / "L.KPL", 100000, 100), 0);
    EXPECT_EQ(read_file(t / "L.KPL").size(), 3000u);
}

TEST(Posix, AFailedAppendTakesBackOnlyItsOwnBytes)
{
    TempDir t;
    const std::string path = t / "L.KPL";
    write_file(path, "OLD\r\n");
    pid_t pid = fork();
    if (pid == 0) {
        quiet_start();
        list_stream *s = list_open(path.c_str(), "a");
        if (!s)
            _exit(3);
        for (int i = 0; i < 100; i++) // buffered: none of it written yet
            list_write(s, "/music/collection/SONG00.MDX\n");
        // Another program appends a line; then the file may not grow past
        // the middle of keplu's lines.
        int other = open(path.c_str(), O_WRONLY | O_APPEND);
        if (write(other, "OTHER\r\n", 7) != 7)
            _exit(4);
        close(other);
        struct rlimit r = {5 + 7 + 45, 5 + 7 + 45};
        setrlimit(RLIMIT_FSIZE, &r);
        _exit(list_close(s) ? 0 : 5);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(show_bytes(read_file(path)),
              show_bytes("OLD\r\nOTHER\r\n/music/collection/SONG00.MDX\r\n"));
}

TEST(Posix, DevFullFailsAtTheLatestOnClose)
{
    list_stream *s = list_open("/dev/full", "w");
    ASSERT_TRUE(s);
    int failed = list_write(s, "/x/A.MDX\n");
    failed |= list_close(s);
    EXPECT_NE(failed, 0);
}

} // namespace
