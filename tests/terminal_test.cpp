// keplu on a terminal as its user sees it: the screen that a terminal
// emulator builds from what keplu writes, at a set window size; keys typed
// right after its answers; and what the shell gets back when it ends.
#include "files.h"
#include "show_bytes.h"
#include "slow_mount.h"
#include "terminal.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2,410 directories and 400 files: on a terminal that reads slowly, a
// search of a second or two.
using SmallTree = TreeTest<small_grid>;

#define NEED_SCREEN()                                                                          \
    if (!Screen::available())                                                                  \
    GTEST_SKIP() << "no terminal emulator library to build the screen with (Debian: libvterm-dev)"

const std::string searching = "検索中…";

int count_lines(const std::string &text)
{
    return (int)crlf_lines(text).size();
}

// Nothing was listed: the program asks whether to delete the list, and N
// keeps it.  false when the question never came.
bool keep_the_empty_list(Terminal &term)
{
    if (!term.wait_for("Y)es N)o:"))
        return false;
    term.press("n");
    return true;
}

// The characters of UTF-8 text, each as its bytes.
std::vector<std::string> characters(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Columns a terminal gives text: two for the kanji and kana these tests
// use, one for everything else ("…" included).
int columns(const std::string &text)
{
    int n = 0;
    for (const std::string &ch : characters(text)) {
        unsigned c = (unsigned char)ch[0];
        if (ch.size() == 3)
            c = (c & 0x0F) << 12 | ((unsigned char)ch[1] & 0x3F) << 6 | ((unsigned char)ch[2] & 0x3F);
        n += (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) ? 2 : 1;
    }
    return n;
}

// The status line for path on a row of cols columns: the path whole where
// it fits in the blanks' width (one short of the row, 79 at most), else
// its end behind "…", whole characters only; no path where not even "…"
// fits.
std::string status_text(const std::string &path, int cols)
{
    int room = std::min(cols - 1, 79) - columns(searching);
    if (columns(path) <= room)
        return searching + path;
    if (room < columns("…"))
        return searching;
    std::vector<std::string> chars = characters(path);
    int width = columns(path);
    size_t start = 0;
    while (width > room - columns("…"))
        width -= columns(chars[start++]);
    std::string tail;
    for (size_t i = start; i < chars.size(); i++)
        tail += chars[i];
    return searching + "…" + tail;
}

// Looks at the status row at every carriage return the terminal gets and
// notes what breaks the rules: a status line on another row than the
// first, one that reaches the row's last column (the next character would
// wrap), or text below the status row.
class StatusWatch {
public:
    explicit StatusWatch(Screen &s) : s_(s)
    {
        s_.on_return = [this] { look(); };
    }
    ~StatusWatch() { s_.on_return = nullptr; }
    int row() const { return row_; }
    // The next status line may have been made for the window's old size,
    // as the program was writing it when the size changed: it may wrap,
    // once, and leave the cursor a row lower, where the status row is now.
    void allow_one_stray_line() { stray_ = true; }
    // Each status line as the screen showed it, with the row's width then.
    const std::vector<std::pair<int, std::string>> &lines() const { return lines_; }
    const std::string &problems() const { return problems_; }

private:
    void look()
    {
        int r = s_.cursor_row();
        std::string text = s_.row(r);
        if (text.rfind(searching, 0) != 0)
            return; // the blanks before the word, or some other line
        if (stray_) {
            stray_ = false;
            if (r != row_ && r != row_ + 1)
                problems_ += "a line for the old size on row " + std::to_string(r) + ": " + text + "\n";
            row_ = r;
            return;
        }
        if (row_ < 0)
            row_ = r;
        if (r != row_)
            problems_ += "a status line on row " + std::to_string(r) + ": " + text + "\n";
        if (!s_.cell_blank(r, s_.cols() - 1))
            problems_ += "a status line into the last column: " + text + "\n";
        if (r + 1 < s_.rows() && !s_.row(r + 1).empty())
            problems_ += "below the status line " + text + ": " + s_.row(r + 1) + "\n";
        lines_.emplace_back(s_.cols(), text);
    }
    Screen &s_;
    int row_ = -1;
    bool stray_ = false;
    std::vector<std::pair<int, std::string>> lines_;
    std::string problems_;
};

// The shell's prompt, "$ ", starts a row that holds nothing else.
void expect_prompt_on_its_own_line(Screen &s, const std::string &what)
{
    EXPECT_EQ(s.row(s.cursor_row()), "$") << what << "\n" << s.dump();
    EXPECT_EQ(s.cursor_col(), 2) << what << "\n" << s.dump();
}

// ---- The status line ---------------------------------------------------------

TEST(Screen, TheStatusLineStaysOnItsRowAtAnyWidth)
{
    NEED_SCREEN();
    TempDir t, lists;
    const std::string music = t / "曲集";
    const std::string room = music + "/音楽の部屋";
    const std::string deep = room + "/" + std::string(26, 'd');   // the deepest a line can come from
    const std::string wide = music + "/" + std::string(42, 'a');  // 72 characters
    const std::string long75 = t / std::string(74 - t.path().size(), 'x'); // 75 characters
    for (const std::string &d : {music, room, deep, wide, long75})
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    ASSERT_EQ(deep.size(), 72u);
    ASSERT_EQ(long75.size(), 75u);
    ASSERT_TRUE(make_file(music + "/S.MDX", 1));
    ASSERT_TRUE(make_file(room + "/T.MDX", 1));
    struct {
        int rows, cols;
        std::string start;
        std::vector<std::string> dirs; // every directory the search shows
        unsigned found;
    } cases[] = {
        {20, 60, music, {music, room, deep, wide}, 2},
        {24, 80, music, {music, room, deep, wide}, 2},
        {20, 60, long75, {long75}, 0},
        {24, 80, long75, {long75}, 0},
        {24, 132, long75, {long75}, 0},
        {10, 30, music, {music, room, deep, wide}, 2},
    };
    for (auto &c : cases) {
        const std::string what = std::to_string(c.cols) + " columns, " + c.start;
        unlink((lists / "L.KPL").c_str());
        Terminal term({"-p" + c.start, "-fL.KPL"}, lists.path(), c.rows, c.cols);
        Screen &s = term.display();
        StatusWatch watch(s);
        if (c.found == 0) { // nothing listed
            ASSERT_TRUE(keep_the_empty_list(term)) << what;
        }
        EXPECT_EQ(term.event(), "exit 0") << what;
        EXPECT_EQ(term.shell_reads(), "") << what;

        std::set<std::string> want, got;
        for (const std::string &d : c.dirs)
            want.insert(status_text(d, c.cols));
        for (auto &line : watch.lines())
            got.insert(line.second);
        EXPECT_EQ(got, want) << what << "\n" << s.dump();
        EXPECT_EQ(watch.problems(), "") << what;
        EXPECT_EQ(s.scrolled(), 0) << what << "\n" << s.dump();
        // The status row wiped by the total's blanks; the total behind them,
        // on the next row where the blanks leave no room for it.
        int r = watch.row();
        ASSERT_GE(r, 0) << what;
        const std::string total_text = "検索ファイル総数:" + std::to_string(c.found);
        if (c.cols > 79 + columns(total_text)) {
            EXPECT_EQ(s.row(r), std::string(79, ' ') + total_text) << what << "\n" << s.dump();
        } else {
            EXPECT_EQ(s.row(r), "") << what << "\n" << s.dump();
            EXPECT_EQ(s.row(++r), total_text) << what << "\n" << s.dump();
        }
        if (c.found == 0) {
            EXPECT_EQ(s.row(r + 1), "ファイル[L.KPL]を削除しますか？ Y)es N)o:n") << what;
        }
        expect_prompt_on_its_own_line(s, what);
    }
    // Windows too narrow for any of the path: the word, and "…" where it fits.
    for (int cols : {8, 9}) {
        unlink((lists / "L.KPL").c_str());
        Terminal term({"-p" + music, "-fL.KPL", "-a"}, lists.path(), 24, cols);
        StatusWatch watch(term.display());
        EXPECT_EQ(term.event(), "exit 0") << cols;
        ASSERT_EQ(watch.lines().size(), 1u) << cols << "\n" << term.display().dump();
        EXPECT_EQ(watch.lines()[0].second, status_text(music, cols)) << cols;
        EXPECT_EQ(watch.problems(), "") << cols;
    }
    EXPECT_EQ(status_text(music, 8), searching);
    EXPECT_EQ(status_text(music, 9), searching + "…");
}

// A row too narrow for the word itself shows no status line: one that
// wrapped would scroll the screen at every directory.  A walk of many
// directories scrolls it no more than a walk of one.
TEST(Screen, ARowTooNarrowForTheStatusWordScrollsNoMoreForEachDirectory)
{
    NEED_SCREEN();
    TempDir t, lists;
    ASSERT_TRUE(make_file(t / "S.MDX", 1));
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(mkdir((t / ("d" + std::to_string(i))).c_str(), 0755), 0);
    // From 2 columns: the screen's emulator cannot hold a wide character in one.
    for (int cols = 2; cols <= 8; cols++) {
        int scrolled[2];
        for (bool descend : {false, true}) {
            unlink((lists / "L.KPL").c_str());
            std::vector<std::string> args = {"-p" + t.path(), "-fL.KPL"};
            if (!descend)
                args.push_back("-a");
            Terminal term(args, lists.path(), 6, cols);
            EXPECT_EQ(term.event(), "exit 0") << cols;
            scrolled[descend] = term.display().scrolled();
        }
        EXPECT_EQ(scrolled[1], scrolled[0]) << cols << " columns";
    }
}

TEST(Screen, AtEightyColumnsAndMoreAPathThatFitsKeepsItsBytes)
{
    TempDir t, lists;
    const std::string a = t / "a", b = a + "/b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
    ASSERT_TRUE(make_file(b + "/S.MDX", 1));
    for (int cols : {80, 200}) {
        unlink((lists / "L.KPL").c_str());
        Terminal term({"-p" + a, "-fL.KPL"}, lists.path(), 24, cols);
        EXPECT_EQ(term.event(), "exit 0") << cols;
        // As a terminal gets them: each line feed as CR LF.
        std::string want;
        for (char ch : press_any_key + status_line(a) + status_line(b) + total(1))
            want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(show_bytes(term.screen()), show_bytes(want)) << cols;
    }
}

TEST_F(SmallTree, AResizeDuringTheSearchIsMetAtTheNextStatusLine)
{
    NEED_SCREEN();
    Terminal term({"-p" + tree(), "-f" + list("resize.kpl")}, tree(), 24, 80);
    Screen &s = term.display();
    StatusWatch watch(s);
    term.limit_reading(300000); // a search of about a second
    // Narrower, wider, narrower again.  Never narrower than the lines
    // shown (40 columns at most): a terminal that cuts its rows when the
    // window shrinks keeps what lay beyond, and no blank may reach the last
    // column to wipe it.
    for (int cols : {60, 100, 45}) {
        int shown = term.occurrences(searching);
        ASSERT_TRUE(term.wait_for(searching, 10000, shown + 100)) << cols;
        term.stop_job();
        term.resize(24, cols);
        // The line it was writing, if any, was made for the old width.
        watch.allow_one_stray_line();
        term.continue_job();
    }
    ASSERT_TRUE(term.wait_for("総数:" + std::to_string(files_), 30000));
    EXPECT_EQ(term.event(), "exit 0");
    EXPECT_EQ(watch.problems().substr(0, 2000), "");
    EXPECT_EQ(s.scrolled(), 0) << s.dump();
    std::set<int> widths;
    for (auto &line : watch.lines()) {
        int cols = line.first;
        const std::string &text = line.second;
        widths.insert(cols);
        // A directory of the tree, whole: at each of these widths it fits.
        std::string dir = text.substr(searching.size());
        EXPECT_EQ(dir.substr(0, tree().size()), tree()) << text;
        EXPECT_EQ(text, status_text(dir, cols)) << cols;
    }
    EXPECT_EQ(widths, (std::set<int>{45, 60, 80, 100}));
    // Nothing left of any status line: every row between the start message
    // and the total is blank.
    int r = s.find_row("検索ファイル総数:" + std::to_string(files_));
    ASSERT_GT(r, 1) << s.dump();
    for (int i = s.find_row("何かキーを押すと中断します") + 1; i < r; i++)
        EXPECT_EQ(s.row(i), "") << i << "\n" << s.dump();
}

// ---- Keys after an answer -------------------------------------------------------

TEST_F(SmallTree, ALineEndRightAfterAnAnswerBelongsToIt)
{
    struct {
        const char *what;
        int after_ms;     // after the Y is typed; below 0, after the program has taken it
        std::string keys; // then
        bool whole;       // the search runs to its end
        bool held = false; // the program is stopped meanwhile: it reads the Y and the keys at once
    } cases[] = {
        {"Enter 50 ms after Y", 50, "\r", true},
        {"Ctrl-J 50 ms after Y", 50, "\n", true},
        // A busy machine may let the program read the Y late, with the
        // Enter behind it already there.
        {"Enter behind a Y read late", 50, "\r", true, true},
        {"another key behind a Y read late", 50, "x", false, true},
        // Counted from when the program has taken the answer, for the same reason.
        {"Enter after the second", -1300, "\r", false},
        {"another key at once", 50, "x", false},
        {"Enter twice", 50, "\r\r", false},
    };
    for (auto &c : cases) {
        write_file(list("enter.kpl"), "old\r\n");
        Terminal term({"-p" + tree(), "-f" + list("enter.kpl")}, tree());
        ASSERT_TRUE(term.wait_for("R)ename:")) << c.what;
        ASSERT_TRUE(term.wait_key_mode()) << c.what;
        if (c.held)
            term.stop_job();
        term.limit_reading(150000); // a search of about two seconds
        term.press("y");
        auto answered = std::chrono::steady_clock::now();
        if (c.after_ms < 0) {
            ASSERT_TRUE(term.wait_for("中断します")) << c.what;
        }
        term.run_for(std::abs(c.after_ms));
        term.press(c.keys);
        if (c.held)
            term.continue_job();
        size_t shown_before_keys = term.screen().size();
        int shown = term.wait_for_total(30000);
        ASSERT_GE(shown, 0) << c.what;
        auto ended = std::chrono::steady_clock::now();
        if (shown == 0) { // stopped before the first file
            ASSERT_TRUE(keep_the_empty_list(term)) << c.what;
        }
        EXPECT_EQ(term.event(), "exit 0") << c.what;
        EXPECT_EQ(count_lines(read_file(list("enter.kpl"))), shown) << c.what;
        if (c.whole) {
            EXPECT_EQ(shown, files_) << c.what;
            EXPECT_GT(ended - answered, std::chrono::seconds(1)) << c.what;
        } else {
            EXPECT_LT(shown, files_) << c.what;
            // At once, as any key stops it: after the keys come the lines the
            // terminal held already (a few kilobytes), not a second's worth
            // (150 KB here).
            std::string after = term.screen().substr(shown_before_keys);
            int lines = 0;
            for (size_t p = 0; (p = after.find(searching, p)) != std::string::npos; p++)
                lines++;
            EXPECT_LT(lines, 600) << c.what;
        }
        EXPECT_TRUE(term.in_start_mode()) << c.what;
    }
}

// The Enter behind the answer comes while a slow file server holds the
// walk up in a call, where the program's thread looks for keys itself: it
// is still the answer's, and the search runs to its end.  Any other key
// there stops it.
TEST(Terminal, TheEnterBehindAnAnswerStopsNoWalkThatAFileServerHoldsUp)
{
    NEED_SLOW_MOUNT();
    TempDir t, lists;
    ASSERT_TRUE(make_grid(t / "m", 2, 2, 1)); // 7 directories, 4 files
    SlowMount slow(t / "m", t / "fs", "40ms");
    if (!slow.mounted())
        GTEST_SKIP() << "the system refused to mount the slow file system";
    struct {
        std::string keys; // 50 ms after the Y
        bool whole;       // the search runs to its end
    } cases[] = {{"\r", true}, {"\n", true}, {"x", false}};
    for (auto &c : cases) {
        write_file(lists / "L.KPL", "old\r\n");
        Terminal term({"-p" + t / "fs", "-f" + lists / "L.KPL"}, lists.path());
        ASSERT_TRUE(term.wait_for("R)ename:"));
        ASSERT_TRUE(term.wait_key_mode());
        term.press("y");
        term.run_for(50);
        term.press(c.keys);
        int shown = term.wait_for_total(30000);
        ASSERT_GE(shown, 0) << show_bytes(c.keys) << "\n" << term.screen();
        if (c.whole)
            EXPECT_EQ(shown, 4) << show_bytes(c.keys) << "\n" << term.screen();
        else
            EXPECT_LT(shown, 4) << show_bytes(c.keys) << "\n" << term.screen();
        if (shown == 0) { // stopped before the first file
            ASSERT_TRUE(keep_the_empty_list(term)) << show_bytes(c.keys);
        }
        EXPECT_EQ(term.event(), "exit 0") << show_bytes(c.keys);
        EXPECT_EQ(count_lines(read_file(lists / "L.KPL")), shown) << show_bytes(c.keys);
    }
}

// ---- What the shell gets back ------------------------------------------------------

TEST_F(SmallTree, TheShellGetsWhatWasTypedAheadAndALineOfItsOwn)
{
    mkdir(list("adir").c_str(), 0755);
    struct {
        const char *what;
        std::vector<std::string> args;
        bool list_exists;          // so the overwrite question comes
        std::string typed_before;  // before keplu starts
        std::function<void(Terminal &)> act;
        std::string exit;
        std::string shell_gets;
    } cases[] = {
        {"usage", {"-x"}, false, "ls\n", [](Terminal &) {}, "exit 1", "ls\n"},
        {"refusal", {"-f" + list("old.kpl")}, true, "",
         [](Terminal &t) { t.press("nls\n"); }, "exit 1", "ls\n"},
        {"refusal by a key not echoed", {"-f" + list("old.kpl")}, true, "",
         [](Terminal &t) { t.press("\x1b" "ls\n"); }, "exit 1", "ls\n"},
        {"open error", {"-f" + list("adir")}, true, "",
         [](Terminal &t) { t.press("yls\n"); }, "exit 1", "ls\n"},
        {"write error", {"-f/dev/full"}, true, "",
         [](Terminal &t) {
             t.press("y");
             auto answered = std::chrono::steady_clock::now();
             // Unread, the terminal holds the search up, a file found by
             // then: the first comes within ten status lines, and the
             // terminal takes some thirty before it is full (4 KB).
             EXPECT_TRUE(t.wait_until_held_up(4000));
             // The keys come after the answer's second, so they are left
             // in the terminal, not read as its line end might be.
             std::this_thread::sleep_until(answered + std::chrono::milliseconds(1200));
             EXPECT_TRUE(t.job_running());
             t.press("ls\n");
         },
         "exit 1", "ls\n"},
        // The program's own discard of pending keys, at its normal end.
        {"delete question answered N", {"-p" + tree() + "/d0", "-f" + list("none.kpl"), "-s-1"},
         false, "", [](Terminal &t) { ASSERT_TRUE(t.wait_for("Y)es N)o:")); t.press("nls\n"); },
         "exit 0", ""},
        {"delete question answered Y", {"-p" + tree() + "/d0", "-f" + list("none.kpl"), "-s-1"},
         false, "", [](Terminal &t) { ASSERT_TRUE(t.wait_for("Y)es N)o:")); t.press("y"); },
         "exit 0", ""},
        {"search stopped by a key", {"-f" + list("stop.kpl")}, false, "",
         [](Terminal &t) {
             // Twenty subdirectories f shown: three directories e, each with
             // its file, are done, so no delete question comes.
             ASSERT_TRUE(t.wait_for("/f", 10000, 20));
             t.press("xls\n");
         },
         "exit 0", ""},
        {"search to its end", {"-p" + tree() + "/d1", "-f" + list("end.kpl")}, false, "",
         [](Terminal &) {}, "exit 0", ""},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-p" + tree()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        unlink(list("none.kpl").c_str());
        if (c.list_exists)
            write_file(list("old.kpl"), "old\r\n");
        Terminal term(args, tree(), 24, 80, c.typed_before);
        if (c.list_exists) {
            ASSERT_TRUE(term.wait_for("R)ename:")) << c.what;
            ASSERT_TRUE(term.wait_key_mode()) << c.what;
        }
        c.act(term);
        EXPECT_EQ(term.event(), c.exit) << c.what;
        EXPECT_TRUE(term.in_start_mode()) << c.what << ": " << term.mode_difference();
        EXPECT_EQ(show_bytes(term.shell_reads()), show_bytes(c.shell_gets)) << c.what;
        if (Screen::available()) {
            expect_prompt_on_its_own_line(term.display(), c.what);
            EXPECT_EQ(term.display().scrolled(), 0) << c.what << "\n" << term.display().dump();
        }
    }
}

// ---- Names on the screen ------------------------------------------------------------

TEST(Screen, NamesCannotDriveTheTerminal)
{
    NEED_SCREEN();
    TempDir t, lists;
    const std::string names[] = {"a\x1b]2;TITLE\x07\x1b[2J", "b\nc", "c\xc2\x9b" "2J", "d\x7f"};
    for (const std::string &n : names)
        ASSERT_EQ(mkdir((t / n).c_str(), 0755), 0);
    ASSERT_TRUE(make_file(t / "S.MDX", 1));
    const std::string list = "L\x1b[2J\x1b]0;X\x07.KPL";
    write_file(lists / list, "old\r\n");
    Terminal term({"-p" + t.path(), "-f" + list}, lists.path());
    Screen &s = term.display();
    StatusWatch watch(s);
    ASSERT_TRUE(term.wait_for("R)ename:"));
    EXPECT_EQ(s.row(0), "同名のファイル[L?[2J?]0;X?.KPL]があります。重ね書きしますか？") << s.dump();
    ASSERT_TRUE(term.wait_key_mode());
    term.press("y");
    EXPECT_EQ(term.event(), "exit 0");
    std::set<std::string> got;
    for (auto &line : watch.lines())
        got.insert(line.second);
    const std::string shown[] = {"a?]2;TITLE??[2J", "b?c", "c?2J", "d?"};
    std::set<std::string> want = {searching + t.path()};
    for (const std::string &n : shown)
        want.insert(searching + t / n);
    EXPECT_EQ(got, want) << s.dump();
    EXPECT_FALSE(s.title_set());
    EXPECT_EQ(s.scrolled(), 0);
    EXPECT_EQ(s.row(1), "Y)es N)o A)ppend R)ename:y") << s.dump(); // not cleared away
    EXPECT_EQ(watch.problems(), "");
}

} // namespace
