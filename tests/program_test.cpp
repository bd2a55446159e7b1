// The real keplu program, run as a user runs it: through pipes (exact
// console bytes, exit statuses) and in a pseudo-terminal (keys pressed
// during a search, the dialogue, and the terminal's settings after every
// way out).
#include "files.h"
#include "run_program.h"
#include "show_bytes.h"
#include "terminal.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

int count_lines(const std::string &text)
{
    return (int)crlf_lines(text).size();
}

// ---- Through pipes ----------------------------------------------------------

result run_piped(std::vector<std::string> args, const std::string &input, const std::string &cwd,
                 std::vector<std::string> env = {"LANG=C.UTF-8"})
{
    run_options o;
    o.args = args, o.input = input, o.cwd = cwd, o.env = env;
    return run_keplu(o);
}

TEST(Program, PipedAnswerRunsTheWholeSearch)
{
    TempDir t;
    mkdir((t / "sub").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "sub/song.mdx", 100));
    write_file(t / "KEPLU.KPL", "old\r\n");
    // The line end behind the answer belongs to it: it must not stop the search.
    for (std::string input : {"y\n", "Y\r\n", "y\r"}) {
        result r = run_piped({}, input, t.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(show_bytes(r.out),
                  show_bytes(overwrite_question("KEPLU.KPL") + input.substr(0, 1) + press_any_key +
                             status_line(t.path()) + status_line(t / "sub") + total(1)));
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), t / "sub/song.mdx\r\n");
        EXPECT_EQ(r.err, "");
    }
}

// cmd's "echo y | keplu" sends "y \r\n": blanks before the line end are
// the answer's too, from a pipe and from a file alike.  Blanks before
// anything else are keys, and the first of them stops the search.
TEST(Program, BlanksBeforeTheLineEndBelongToTheAnswer)
{
    struct {
        std::string input;
        int found;        // lines listed
        std::string list; // the list afterwards, "*" for the found line
    } cases[] = {
        {"y \r\n", 1, "*"},
        {"Y \t \n", 1, "*"},
        {"y\t\r", 1, "*"},
        {"a  \r\n", 1, "old\r\n*"},
        {"y" + std::string(100, ' ') + "\r\n", 1, "*"},
        {"y x\n", 0, ""},
        {"y \tx", 0, ""},
    };
    for (auto &c : cases) {
        for (bool from_file : {false, true}) {
            TempDir t;
            mkdir((t / "sub").c_str(), 0755);
            ASSERT_TRUE(make_file(t / "sub/song.mdx", 100));
            write_file(t / "KEPLU.KPL", "old\r\n");
            write_file(t / "answers", c.input);
            run_options o;
            o.cwd = t.path(), o.env = {"LANG=C.UTF-8"};
            if (from_file)
                o.shell = "exec <answers; exec \"$0\" \"$@\"";
            else
                o.input = c.input;
            result r = run_keplu(o);
            std::string what = show_bytes(c.input) + (from_file ? " from a file" : " piped");
            EXPECT_EQ(r.status, 0) << what;
            std::string want = c.list;
            if (!want.empty() && want.back() == '*')
                want = want.substr(0, want.size() - 1) + t / "sub/song.mdx\r\n";
            EXPECT_EQ(read_file(t / "KEPLU.KPL"), want) << what;
            EXPECT_NE(r.out.find(total(c.found)), std::string::npos) << what << show_bytes(r.out);
        }
    }
}

TEST(Program, PipedDialogue)
{
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string list; // afterwards; "*" for the one found line
        const char *renamed;
    } cases[] = {
        {"append", {}, "a\n", 0, "old\r\n*", nullptr},
        {"refusal", {}, "n\n", 1, "old\r\n", nullptr},
        {"end of input refuses", {}, "", 1, "old\r\n", nullptr},
        {"rename", {}, "r\nNEW.KPL\n", 0, "old\r\n", "NEW.KPL"},
        {"rename, name glued on", {}, "rNEW.KPL\r\n", 0, "old\r\n", "NEW.KPL"},
        {"rename, over-long name refused", {}, "r\n" + std::string(200, 'x') + "\nNEW.KPL\n", 0,
         "old\r\n", "NEW.KPL"},
        {"rename, end of input", {}, "r\n", 1, "old\r\n", nullptr},
        {"rename, a name with a control character refused", {}, "r\nBAD\x1B[A\nNEW.KPL\n", 0,
         "old\r\n", "NEW.KPL"},
        {"rename, a name with a NUL refused", {}, std::string("r\nBAD\0NAME\nNEW.KPL\n", 19), 0,
         "old\r\n", "NEW.KPL"},
    };
    for (auto &c : cases) {
        TempDir t;
        ASSERT_TRUE(make_file(t / "song.mdx", 1));
        write_file(t / "KEPLU.KPL", "old\r\n");
        result r = run_piped(c.args, c.input, t.path());
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string found = t / "song.mdx\r\n";
        std::string want = c.list;
        if (!want.empty() && want.back() == '*')
            want = want.substr(0, want.size() - 1) + found;
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), want) << c.what;
        if (c.renamed)
            EXPECT_EQ(read_file(t / c.renamed), found) << c.what;
        else
            EXPECT_EQ(access((t / "NEW.KPL").c_str(), F_OK), -1) << c.what;
        EXPECT_EQ(access((t / "BAD").c_str(), F_OK), -1) << c.what; // nor a name cut at its NUL
        size_t prompts = 0;
        for (size_t p = 0; (p = r.out.find(name_prompt, p)) != std::string::npos; p++)
            prompts++;
        if (c.input.find("BAD") != std::string::npos) {
            EXPECT_EQ(prompts, 2u) << c.what; // asked again
        }
    }
}

TEST(Program, PipedKeyStopsAtOnceAndCannotAnswerTheDeleteQuestion)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    result r = run_piped({}, "y", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(show_bytes(r.out), show_bytes(press_any_key + status_line(t.path()) + total(0) +
                                            "ファイル[KEPLU.KPL]を削除しますか？ Y)es N)o:"));
    EXPECT_EQ(read_file(t / "KEPLU.KPL"), ""); // kept: the only key was flushed
}

TEST(Program, ExitStatusesAndErrorReports)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "song.mdx", 1));
    mkdir((t / "adir").c_str(), 0755);
    struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;
    } cases[] = {
        {{"-x"}, "", 1, ""},
        {{"bare"}, "", 1, ""},
        {{"-f" + std::string(80, 'L')}, "", 1, ""},
        {{"-f/nonexistent/dir/L.KPL"}, "", 1,
         "Error: /nonexistent/dir/L.KPL: No such file or directory\n"},
        {{"-fadir"}, "y", 1, "Error: adir: Is a directory\n"},
        {{"-f/dev/full"}, "y", 1, "Error: /dev/full: No space left on device\n"},
        {{"-fout.kpl", "-a", "-s1"}, "", 0, ""},
    };
    for (auto &c : cases) {
        result r = run_piped(c.args, c.input, t.path());
        EXPECT_EQ(r.status, c.status) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // A word beginning with "/" is a path, a bare word: the usage text, and
    // no list of any name ("/files" is no -f with the name "iles").
    for (std::string word : {"/z", "/files", "/srv/music", "/", "/a"}) {
        result usage = run_piped({word}, "", t.path());
        EXPECT_EQ(usage.status, 1) << word;
        EXPECT_EQ(show_bytes(usage.out), show_bytes(usage_text)) << word;
        EXPECT_EQ(access((t / "iles").c_str(), F_OK), -1) << word;
        EXPECT_EQ(access((t / "KEPLU.KPL").c_str(), F_OK), -1) << word;
    }
    result slash_in_value = run_piped({"-p" + t.path(), "-f" + (t / "L.KPL")}, "", "/");
    EXPECT_EQ(slash_in_value.status, 0);
    EXPECT_EQ(read_file(t / "L.KPL"), t / "song.mdx\r\n");
}

TEST(Program, SearchPathsAndTheCurrentDirectoryFallback)
{
    TempDir t;
    mkdir((t / "sub").c_str(), 0755);
    ASSERT_TRUE(make_file(t / "sub/A.MDX", 1));
    result r = run_piped({"-psub", "-fL.KPL"}, "", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "L.KPL"), "sub/A.MDX\r\n");

    // A current directory too long for 79 characters: the search runs here, relatively.
    std::string deep = t.path();
    while (deep.size() < 90) {
        deep += "/dddddddddd";
        mkdir(deep.c_str(), 0755);
    }
    mkdir((deep + "/in").c_str(), 0755);
    ASSERT_TRUE(make_file(deep + "/in/B.MDX", 1));
    r = run_piped({}, "", deep);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(deep + "/KEPLU.KPL"), "in/B.MDX\r\n");
    EXPECT_NE(r.out.find(status_line("") + status_line("in")), std::string::npos);
}

TEST(Program, ControlCharactersOfNamesReachTheConsoleAsQuestionMarks)
{
    TempDir t, lists;
    // Each control character a name holds is shown as "?": the bytes 00h-1Fh
    // and 7Fh, and the C1 controls U+0080-U+009F of UTF-8 (U+009B is CSI).  A
    // byte that is no UTF-8 is shown as it is: a UTF-8 terminal acts on none.
    struct {
        std::string name, shown;
    } cases[] = {
        {"a\x1b]2;TITLE\x07\x1b[2J", "a?]2;TITLE??[2J"},
        {"b\nc", "b?c"},
        {"c\xc2\x9b" "2J", "c?2J"},
        {"d\x7f\x01", "d??"},
        {"e\x9b" "2J", "e\x9b" "2J"},
        {"f\xc2\xa0\xe6\x9b\xb2", "f\xc2\xa0\xe6\x9b\xb2"}, // a no-break space and a kanji
    };
    for (auto &c : cases) {
        ASSERT_EQ(mkdir((t / c.name).c_str(), 0755), 0) << show_bytes(c.name);
        result r = run_piped({"-p" + t / c.name, "-f" + (lists / "L.KPL")}, "", t.path());
        unlink((lists / "L.KPL").c_str());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(show_bytes(r.out), show_bytes(press_any_key + status_line(t / c.shown) + total(0) +
                                                delete_question(lists / "L.KPL")));
        // And in the questions that name the list.
        write_file(t / (c.name + "/L.KPL"), "old\r\n");
        r = run_piped({"-p" + t.path(), "-f" + c.name + "/L.KPL"}, "n", t.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(show_bytes(r.out), show_bytes(overwrite_question(c.shown + "/L.KPL") + "n"));
        // And in the error that names a list another run holds.
        int other = open((t / (c.name + "/L.KPL")).c_str(), O_RDONLY);
        ASSERT_EQ(flock(other, LOCK_EX), 0);
        r = run_piped({"-p" + t.path(), "-f" + c.name + "/L.KPL"}, "y", t.path());
        close(other);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(show_bytes(r.err),
                  show_bytes("Error: " + c.shown + "/L.KPL: locked by another process\n"));
    }
}

TEST(Program, ShiftJisLocaleGetsShiftJisTexts)
{
    TempDir loc;
    std::string cmd = "localedef -c -i ja_JP -f SHIFT_JIS '" + (loc / "ja_JP.SJIS") +
                      "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    struct stat st;
    if (stat((loc / "ja_JP.SJIS").c_str(), &st) != 0)
        GTEST_SKIP() << "localedef cannot make a Shift-JIS locale here (package locales)";
    TempDir t;
    mkdir((t / "\x95\x5C").c_str(), 0755); // a name in Shift-JIS bytes: shown as it is
    result r = run_piped({"-p\x95\x5C", "-s-1"}, "", t.path(),
                         {"LOCPATH=" + loc.path(), "LC_ALL=ja_JP.SJIS"});
    EXPECT_EQ(r.status, 0);
    const std::string sjis_press = "\n\x89\xbd\x82\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb7"
                                   "\x82\xc6\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\n";
    const std::string sjis_searching = "\x8c\x9f\x8d\xf5\x92\x86\x81\x63";
    const std::string sjis_total = "\x8c\x9f\x8d\xf5\x83\x74\x83\x40\x83\x43\x83\x8b\x91\x8d"
                                   "\x90\x94:0\n";
    EXPECT_EQ(show_bytes(r.out.substr(0, sjis_press.size() + 80 + sjis_searching.size() + 3)),
              show_bytes(sjis_press + blanks + "\r" + sjis_searching + "\x95\x5C\r"));
    EXPECT_NE(r.out.find(blanks + sjis_total), std::string::npos) << show_bytes(r.out);
}

// ---- In a pseudo-terminal -------------------------------------------------------

TEST_F(BigTree, AKeyStopsTheSearch)
{
    Terminal term({"-p" + tree(), "-f" + list("stop.kpl")}, tree());
    ASSERT_TRUE(term.wait_for("中断します"));
    ASSERT_TRUE(term.wait_for(tree() + "/d"));
    term.press("x");
    int shown = term.wait_for_total();
    ASSERT_GE(shown, 0);
    if (shown == 0) { // stopped before the first file: the delete question
        ASSERT_TRUE(term.wait_for("Y)es N)o:"));
        term.press("n");
    }
    EXPECT_EQ(term.event(), "exit 0");
    EXPECT_LT(shown, files_);
    EXPECT_EQ(count_lines(read_file(list("stop.kpl"))), shown);
    EXPECT_TRUE(term.in_start_mode());
}

TEST_F(BigTree, OverwriteAnswersInATerminal)
{
    struct {
        const char *what;
        std::string keys;
        std::string exit;
        bool appended;
    } cases[] = {
        {"Y", "y", "exit 0", false},
        {"A", "A", "exit 0", true},
        {"N", "n", "exit 1", false},
    };
    for (auto &c : cases) {
        write_file(list("ask.kpl"), "old\r\n");
        Terminal term({"-p" + tree() + "/d0/e0", "-f" + list("ask.kpl")}, tree());
        ASSERT_TRUE(term.wait_for("R)ename:")) << c.what;
        ASSERT_TRUE(term.wait_key_mode()) << c.what;
        term.press(c.keys); // one key, no Enter
        EXPECT_EQ(term.event(), c.exit) << c.what;
        std::string got = read_file(list("ask.kpl"));
        if (c.exit == "exit 1")
            EXPECT_EQ(got, "old\r\n") << c.what;
        else
            EXPECT_EQ(got, (c.appended ? "old\r\n" : "") + tree() + "/d0/e0/s.mdx\r\n") << c.what;
        EXPECT_TRUE(term.in_start_mode()) << c.what;
    }
}

TEST_F(BigTree, RenameReadsAnEditedLine)
{
    write_file(list("old.kpl"), "old\r\n");
    Terminal term({"-p" + tree() + "/d0/e0", "-f" + list("old.kpl")}, tree());
    ASSERT_TRUE(term.wait_for("R)ename:"));
    ASSERT_TRUE(term.wait_key_mode());
    term.press("r");
    ASSERT_TRUE(term.wait_for("入力して下さい:"));
    term.press("\n"); // the Enter after R: the answer's, no empty name
    usleep(1200 * 1000);
    EXPECT_FALSE(term.wait_for("入力して下さい:", 300, 2));
    term.press("\n"); // an empty name: asked again
    ASSERT_TRUE(term.wait_for("入力して下さい:", 2000, 2));
    for (int i = 0; i < 200 && term.in_key_mode(); i++)
        usleep(5000); // the line is read in the terminal's own mode
    term.press(list("nex") + "\x7F" + "w.kpl\n"); // the terminal's own editing: a rubout
    EXPECT_EQ(term.event(), "exit 0");
    EXPECT_EQ(read_file(list("new.kpl")), tree() + "/d0/e0/s.mdx\r\n");
    EXPECT_EQ(read_file(list("old.kpl")), "old\r\n");
    EXPECT_NE(term.screen().find("w.kpl"), std::string::npos) << show_bytes(term.screen());
    EXPECT_TRUE(term.in_start_mode());
}

TEST_F(BigTree, DeleteQuestionAfterAStoppedSearch)
{
    // A limit below every file: the list stays empty and the question comes.
    Terminal term({"-p" + tree(), "-f" + list("empty.kpl"), "-s-1"}, tree());
    ASSERT_TRUE(term.wait_for("中断します"));
    ASSERT_TRUE(term.wait_for(tree() + "/d"));
    term.press("y");
    ASSERT_TRUE(term.wait_for("を削除しますか？ Y)es N)o:"));
    // The key that stopped the search did not answer: the program still waits.
    EXPECT_EQ(term.event(300), "");
    EXPECT_EQ(access(list("empty.kpl").c_str(), F_OK), 0);
    term.press("y");
    EXPECT_EQ(term.event(), "exit 0");
    EXPECT_TRUE(term.wait_for("empty.kplを削除しました"));
    EXPECT_EQ(access(list("empty.kpl").c_str(), F_OK), -1);
    EXPECT_TRUE(term.in_start_mode());
}

TEST_F(BigTree, TheTerminalIsRestoredOnEveryWayOut)
{
    struct {
        const char *what;
        std::vector<std::string> args;
        void (*act)(Terminal &);
        std::string exit;
    } cases[] = {
        {"usage", {"bad"}, [](Terminal &) {}, "exit 1"},
        {"Ctrl-C", {}, [](Terminal &t) { t.press("\x03"); }, "signal 2"},
        {"SIGTERM", {}, [](Terminal &t) { kill(t.job(), SIGTERM); }, "signal 15"},
        {"SIGHUP", {}, [](Terminal &t) { kill(t.job(), SIGHUP); }, "signal 1"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-p" + tree());
        args.push_back("-f" + list("signal.kpl"));
        unlink(list("signal.kpl").c_str());
        Terminal term(args, tree());
        if (c.args.empty()) {
            ASSERT_TRUE(term.wait_for(tree() + "/d")) << c.what;
            ASSERT_TRUE(term.in_key_mode()) << c.what;
        }
        c.act(term);
        EXPECT_EQ(term.event(), c.exit) << c.what;
        EXPECT_TRUE(term.in_start_mode()) << c.what;
        // Whatever reached the list file is whole lines, and every line found
        // before the end is there: the file of each directory whose status
        // line was followed by another's.
        std::string got = read_file(list("signal.kpl"));
        EXPECT_TRUE(got.empty() || got.substr(got.size() - 2) == "\r\n") << c.what;
        std::vector<std::string> lines = crlf_lines(got);
        std::set<std::string> listed(lines.begin(), lines.end());
        EXPECT_EQ(listed.size(), lines.size()) << c.what;
        std::vector<std::string> shown = directories_shown(term.screen(), tree());
        if (!shown.empty())
            shown.pop_back(); // the one searched at the end may not be done
        for (const std::string &de : shown)
            EXPECT_EQ(listed.count(tree() + "/" + de + "/s.mdx"), 1u) << c.what << ": " << de;
    }
}

// Text as a terminal in its usual mode receives it: each line feed as CR LF.
std::string as_terminal_gets(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

TEST(Terminal, QuestionsAreShownOnTheTerminalWhenOutputGoesToAFile)
{
    TempDir t;
    mkdir((t / "empty").c_str(), 0755);
    write_file(t / "L.KPL", "old\r\n");
    Terminal term({"-pempty", "-fL.KPL"}, t.path(), "exec \"$0\" \"$@\" >out.txt");
    ASSERT_TRUE(term.wait_for("R)ename:")) << show_bytes(term.screen());
    ASSERT_TRUE(term.wait_key_mode());
    term.press("r");
    ASSERT_TRUE(term.wait_for(as_terminal_gets(name_prompt))) << show_bytes(term.screen());
    for (int i = 0; i < 500 && term.in_key_mode(); i++)
        term.settle(10); // the line is typed in the terminal's own mode
    term.press("NEW.KPL\r");
    ASSERT_TRUE(term.wait_for("N)o:")) << show_bytes(term.screen());
    ASSERT_TRUE(term.wait_key_mode());
    term.press("n");
    EXPECT_EQ(term.event(), "exit 0");
    // The terminal shows the dialogue, the answers and the typed name...
    EXPECT_EQ(show_bytes(term.screen()),
              show_bytes(as_terminal_gets(overwrite_question("L.KPL") + "r" + name_prompt +
                                          "NEW.KPL\n" + delete_question("NEW.KPL") + "n\n")));
    // ...and the file gets what it got before.
    EXPECT_EQ(show_bytes(read_file(t / "out.txt")),
              show_bytes(overwrite_question("L.KPL") + "r" + name_prompt + press_any_key +
                         status_line("empty") + total(0) + delete_question("NEW.KPL") + "n"));
    EXPECT_EQ(read_file(t / "L.KPL"), "old\r\n");
    EXPECT_EQ(read_file(t / "NEW.KPL"), "");
}

TEST(Terminal, EverySignalThatEndsTheProgramGivesTheTerminalBack)
{
    TempDir t;
    ASSERT_TRUE(make_file(t / "s.mdx", 1));
    auto list = [&](const std::string &name) { return t / name; };
    // At the overwrite question, in one-key mode; no core files.
    std::vector<int> signals = {SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGXCPU,
                                SIGVTALRM, SIGPROF, SIGSYS, SIGPOLL, SIGPWR, SIGRTMIN + 2, SIGRTMAX};
    for (int sig : signals) {
        write_file(list("sig.kpl"), "old\r\n");
        Terminal term({"-p" + t.path(), "-f" + list("sig.kpl")}, t.path(),
                      "ulimit -c 0; exec \"$0\" \"$@\"");
        ASSERT_TRUE(term.wait_for("R)ename:")) << sig;
        ASSERT_TRUE(term.wait_key_mode()) << sig;
        kill(term.job(), sig);
        EXPECT_EQ(term.event(), "signal " + std::to_string(sig)) << strsignal(sig);
        EXPECT_TRUE(term.in_start_mode()) << strsignal(sig) << ": " << term.mode_difference();
        EXPECT_EQ(read_file(list("sig.kpl")), "old\r\n") << strsignal(sig);
    }
}

// A stack too small for the program's start: the dynamic loader's first
// lookups run before the program can set a handler of its own.  A build
// for users dies by the signal; under AddressSanitizer the sanitizer's own
// handler catches it, reports, and exits 1, before the program has said a
// word or touched the terminal.  Any later crash is the program's to handle.
bool sanitizer_caught_start(Terminal &term, const std::string &e)
{
#ifdef __SANITIZE_ADDRESS__
    return e == "exit 1" && term.occurrences("AddressSanitizer") > 0 &&
           term.occurrences("中断します") == 0 && term.occurrences("検索中") == 0;
#else
    (void)term, (void)e;
    return false;
#endif
}

TEST(Terminal, ACrashOnAnExhaustedStackGivesTheTerminalBack)
{
    // A tree as deep as a line can reach (a relative path: 35 levels),
    // searched with ever larger stacks: some run out in the middle of the
    // search, once the terminal is in one-key mode.  Where exactly moves a
    // little from run to run (the system places the stack at random).
    TempDir deep;
    std::string dir = "d";
    mkdir((deep / dir).c_str(), 0755);
    while (dir.size() + 2 + 6 < 78) {
        dir += "/d";
        mkdir((deep / dir).c_str(), 0755);
    }
    ASSERT_TRUE(make_file(deep / (dir + "/X.MDX"), 1));
    bool crashed_searching = false;
    for (int kb = 8; kb <= 128 && !crashed_searching; kb++) {
        unlink((deep / "stack.kpl").c_str());
        Terminal term({"-pd", "-fstack.kpl"}, deep.path(),
                      "ulimit -c 0; ulimit -s " + std::to_string(kb) + "; exec \"$0\" \"$@\"");
        std::string e = term.event();
        EXPECT_TRUE(e == "signal 11" || e == "exit 0" || sanitizer_caught_start(term, e))
            << kb << " KB: " << e << "\n" << term.screen();
        EXPECT_TRUE(term.in_start_mode()) << kb << " KB, " << e << ": " << term.mode_difference();
        crashed_searching = e == "signal 11" && term.occurrences("検索中") > 0;
    }
    EXPECT_TRUE(crashed_searching) << "no stack small enough to run out during the search";
}

TEST(Terminal, ASizeLimitIsAFailureAndTheTerminalComesBack)
{
    TempDir t;
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(make_file(t / ("song" + std::to_string(i) + ".mdx"), 1));
    // Lines for more than the one block the shell's ulimit -f 1 allows.
    Terminal term({"-p" + t.path(), "-f" + (t / "fsize.kpl")}, t.path(),
                  "ulimit -f 1; exec \"$0\" \"$@\"");
    EXPECT_EQ(term.event(), "exit 1");
    EXPECT_TRUE(term.wait_for("Error: " + (t / "fsize.kpl") + ": File too large"));
    EXPECT_TRUE(term.in_start_mode());
    std::string got = read_file(t / "fsize.kpl");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
}

TEST_F(BigTree, ASecondRunFindsTheListLockedAndTouchesNothing)
{
    write_file(list("shared.kpl"), "old\r\n");
    Terminal first({"-p" + tree(), "-f" + list("shared.kpl")}, tree());
    ASSERT_TRUE(first.wait_for("R)ename:"));
    ASSERT_TRUE(first.wait_key_mode());
    first.press("a");
    ASSERT_TRUE(first.wait_for(tree() + "/d"));
    kill(first.job(), SIGSTOP); // held in the middle of its search, the list open
    ASSERT_EQ(first.event(), "stop");
    // A second run, told to overwrite: it must neither empty the list nor wait.
    auto started = std::chrono::steady_clock::now();
    result second = run_piped({"-p" + tree() + "/d0", "-f" + list("shared.kpl")}, "y", tree());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: " + list("shared.kpl") + ": locked by another process\n");
    EXPECT_EQ(show_bytes(second.out), show_bytes(overwrite_question(list("shared.kpl")) + "y"));
    EXPECT_LT(took, std::chrono::seconds(2));
    kill(first.job(), SIGCONT);
    EXPECT_EQ(first.event(), "cont");
    EXPECT_EQ(first.event(), "exit 0");
    std::vector<std::string> lines = crlf_lines(read_file(list("shared.kpl")));
    ASSERT_EQ(lines.size(), 1u + files_);
    EXPECT_EQ(lines[0], "old");
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()).size(), (size_t)files_);
}

TEST_F(BigTree, RandomKeysInATerminal)
{
    std::mt19937 random(1220);
    // Keys the terminal itself acts on (interrupt, quit, suspend, flow
    // control, literal next) are left out: their ways out are tested above.
    const std::string terminal_keys = "\x03\x1c\x1a\x11\x13\x16\x0f";
    for (int i = 0; i < 16; i++) {
        write_file(list("random.kpl"), "old\r\n");
        std::string keys;
        for (int n = 1 + random() % 40; n > 0; n--) {
            char c = (char)(random() % 256);
            if (terminal_keys.find(c) == std::string::npos && c != '/')
                keys += c;
        }
        Terminal term({"-p" + tree() + "/d0/e0", "-f" + list("random.kpl")}, list(""));
        ASSERT_TRUE(term.wait_for("R)ename:")) << i;
        ASSERT_TRUE(term.wait_key_mode()) << i;
        term.press(keys);
        std::string e = term.event(3000);
        const std::string first_event = e;
        if (e.empty()) { // waiting at a prompt for more: the user gives up
            kill(term.job(), SIGTERM);
            e = term.event();
            EXPECT_EQ(e, "signal 15") << i;
        } else {
            EXPECT_TRUE(e == "exit 0" || e == "exit 1") << i << ": " << e;
        }
        std::string got = read_file(list("random.kpl"));
        if (!strchr("yYaA", keys.empty() ? 'n' : keys[0]) || keys.empty()) {
            EXPECT_EQ(got, "old\r\n") << i; // not agreed to: untouched
        }
        EXPECT_TRUE(got.empty() || got.substr(got.size() - 2) == "\r\n") << i;
        EXPECT_TRUE(term.in_start_mode()) << i << " after " << (first_event.empty() ? "SIGTERM" : e)
                                          << ": " << term.mode_difference();
    }
}

TEST_F(BigTree, CtrlZGivesTheShellItsModeAndFgCarriesOn)
{
    // Stopped at the delete question, where the program waits for a key.
    Terminal term({"-p" + tree() + "/d1", "-f" + list("tstp.kpl"), "-s-1"}, tree());
    ASSERT_TRUE(term.wait_for("Y)es N)o:"));
    ASSERT_TRUE(term.wait_key_mode());
    term.press("\x1A"); // Ctrl-Z
    EXPECT_EQ(term.event(), "stop");
    EXPECT_TRUE(term.in_start_mode());
    kill(term.job(), SIGCONT);
    EXPECT_EQ(term.event(), "cont");
    EXPECT_TRUE(term.wait_key_mode());
    term.press("n");
    EXPECT_EQ(term.event(), "exit 0");
    EXPECT_TRUE(term.in_start_mode());

    // Stopped in the middle of a search, it goes on to the end after fg.
    unlink(list("tstp.kpl").c_str());
    Terminal search({"-p" + tree(), "-f" + list("tstp.kpl")}, tree());
    ASSERT_TRUE(search.wait_for(tree() + "/d"));
    search.press("\x1A");
    EXPECT_EQ(search.event(), "stop");
    EXPECT_TRUE(search.in_start_mode());
    kill(search.job(), SIGCONT);
    EXPECT_EQ(search.event(), "cont");
    EXPECT_TRUE(search.wait_for("総数:" + std::to_string(files_)));
    EXPECT_EQ(search.event(), "exit 0");
    EXPECT_TRUE(search.in_start_mode());
}

// ---- The papers ---------------------------------------------------------------


TEST(Papers, TheManPageIsCompleteRendersCleanAndIsInstalledWithTheReadme)
{
    if (std::system("command -v groff >/dev/null && command -v man >/dev/null") != 0)
        GTEST_SKIP() << "groff and man are needed (Debian: groff-base, man-db)";
    const std::string page = std::string(KEPLU_BUILD_DIR) + "/keplu.1";
    // The terminal's device: the default one (PostScript) has no Japanese glyphs.
    int status = -1;
    EXPECT_EQ(output_of("groff -ww -man -z -Tutf8 '" + page + "' 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output_of("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l '" + page + "' 2>&1 >/dev/null",
                             &status),
              "");
    EXPECT_EQ(status, 0);
    const std::string shown =
        output_of("groff -man -Tutf8 -P-cbou -rLL=80n '" + page + "' 2>/dev/null", &status);
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "ENVIRONMENT", "FILES", "EXAMPLES", "MS-DOS", "NOTES", "SEE ALSO"})
        EXPECT_NE(shown.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    for (const char *word : {"LC_CTYPE", "KEPLU.KPL", "bytes", "find(1)", "fd(1)", "bfs(1)",
                             "flock(2)", "--help", "--version", "press any key to stop"})
        EXPECT_NE(shown.find(word), std::string::npos) << word;
    // One version everywhere: the program's, the usage text's, the page's.
    TempDir t;
    result version = run_piped({"--version"}, "", t.path());
    EXPECT_EQ(version.out, std::string("keplu ") + KEPLU_VERSION + "\n");
    EXPECT_NE(shown.find(std::string("keplu ") + KEPLU_VERSION), std::string::npos);
    EXPECT_NE(shown.find(std::string("ver ") + KEPLU_VERSION), std::string::npos); // the usage text
    // Installed gzipped, with the README.
    const std::string prefix = t / "usr";
    output_of("'" + std::string(KEPLU_CMAKE) + "' --install '" + KEPLU_BUILD_DIR +
                       "' --prefix '" + prefix + "' 2>&1",
                   &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(output_of("gzip -dc '" + prefix + "/share/man/man1/keplu.1.gz'", &status),
              read_file(page));
    EXPECT_EQ(read_file(prefix + "/share/doc/keplu/README.md"), read_file(std::string(KEPLU_SOURCE_DIR) + "/README.md"));
    EXPECT_EQ(access((prefix + "/bin/keplu").c_str(), X_OK), 0);
}

} // namespace
