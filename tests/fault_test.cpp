// The real program under faults: a list file that cannot grow, trees that
// fight back, and answers that make no sense.  It must never crash, hang,
// write outside its list file, lose the old list before the user agreed,
// or report success over a failure.
#include "files.h"
#include "run_program.h"
#include "show_bytes.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// ---- The list file cannot take more ---------------------------------------

long fsize_limit;
void limit_file_size()
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit r = {(rlim_t)fsize_limit, (rlim_t)fsize_limit};
    setrlimit(RLIMIT_FSIZE, &r);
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
    // Limits that fall inside the first line, inside a later line, and past
    // several buffers of lines.
    for (long limit : {10L, 1000L, 5000L, 11111L}) {
        unlink((t / "L.KPL").c_str());
        fsize_limit = limit;
        run_options o;
        o.args = {"-p" + (t / "m"), "-f" + (t / "L.KPL")};
        o.cwd = t.path();
        o.in_child = limit_file_size;
        result r = run_keplu(o);
        EXPECT_EQ(r.status, 1) << limit;
        EXPECT_EQ(r.err, "Error: File too large\n") << limit;
        EXPECT_EQ(r.out.find("総数"), std::string::npos) << limit; // no total over a failure
        std::string got = read_file(t / "L.KPL");
        EXPECT_TRUE(whole_lines(got)) << limit << ": " << show_bytes(got.substr(got.size() - 20));
        EXPECT_LE((long)got.size(), limit);
        EXPECT_GT((long)got.size(), limit - 2 * (long)(t / "m/song1000.mdx\r\n").size());
        for (const std::string &line : crlf_lines(got))
            EXPECT_EQ(paths.count(line), 1u) << line;
    }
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
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (unsigned n = 0; !stop; n++) {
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
        for (const std::string &line : crlf_lines(got))
            EXPECT_EQ(line.rfind(t.path() + "/d", 0), 0u) << line;
    }
    stop = true;
    churn.join();
    unlink(list.c_str());
}

void become_nobody()
{
    if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(125);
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

} // namespace
