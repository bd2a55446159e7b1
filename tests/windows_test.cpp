// keplu.exe, the Windows console program, run under wine64: through pipes
// (exact console bytes, exit statuses), with keys from a pseudo-terminal
// (wine's console reads it; the output goes to a file, since wine redraws
// a terminal's screen), beside console_mode.exe, which stands in for the
// shell that shares the console, and on trees with the attributes wine
// keeps in user.DOSATTRIB.  Also the core tests, built for Windows.
//
// One wine prefix and one wineserver serve the whole run (tests/wine.h):
// ctest starts them (windows_tests --start-wine) and ends them
// (--stop-wine); a test run on its own starts them itself.
#include "files.h"
#include "limits_tree.h"
#include "pty.h"
#include "run_program.h"
#include "screen.h"
#include "show_bytes.h"
#include "texts.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- Texts ------------------------------------------------------------------

// UTF-8 as code page 932 bytes (glibc's CP932, the table the DOS build's
// texts come from), each line feed as CR LF: the DOS program's console.
std::string sjis(const std::string &utf8)
{
    iconv_t cd = iconv_open("CP932", "UTF-8");
    std::string out(utf8.size() * 2 + 16, '\0');
    char *in = const_cast<char *>(utf8.data()), *o = &out[0];
    size_t in_left = utf8.size(), out_left = out.size();
    iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    out.resize(out.size() - out_left);
    std::string crlf;
    for (char c : out)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return crlf;
}

const std::string searching = "\x8c\x9f\x8d\xf5\x92\x86\x81\x63"; // 検索中…
const std::string hyo = "\x95\x5C";                                 // 表: its trail byte is "\"
const std::string so = "\x83\x5C";                                  // ソ: the same

std::string dos_status(const std::string &path_bytes)
{
    return blanks + "\r" + searching + path_bytes + "\r";
}
std::string dos_total(unsigned n)
{
    return sjis(total(n));
}

std::set<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> v = crlf_lines(text);
    return std::set<std::string>(v.begin(), v.end());
}

int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = 0; (p = text.find(part, p)) != std::string::npos; p += part.size())
        n++;
    return n;
}

// ---- Running keplu.exe ----------------------------------------------------------

struct piped_run {
    std::vector<std::string> args;
    std::string input;            // there from the start
    std::vector<answer> answers;  // then typed as the dialogue goes; input ends after the last
    std::string cwd = "/";
    std::string locale = japanese;
    int timeout_s = 60;
};

// What wine itself may write on the error stream as a process ends on a
// busy machine: a thread of its own that was talking to the wineserver
// when the process went sees the connection gone ("wine client error:4b0:
// " and perror's words, if any).  Never keplu.exe's text: taken out.
// What was taken out of the last run's error stream, for the failure
// messages: a run that wine itself could not finish says so there.
std::string wine_noise;

// Where the line that holds err[p] ends, past its line feed.
size_t line_end(const std::string &err, size_t p)
{
    size_t end = err.find('\n', p);
    return end == std::string::npos ? err.size() : end + 1;
}

// Moves err from p to the end of its line into wine_noise.
void take_noise(std::string &err, size_t p)
{
    size_t end = line_end(err, p);
    wine_noise += err.substr(p, end - p);
    err.erase(p, end - p);
}

std::string without_wine_noise(std::string err)
{
    const std::string noise = "wine client error:";
    wine_noise.clear();
    // Wine's own error lines ("err:virtual:..." or, once a thread runs,
    // "0024:err:virtual:..."): never keplu.exe's, whose say "Error:".
    for (size_t p = 0; p < err.size();) {
        size_t colon = err.find(':', p);
        bool wine = err.compare(p, 4, "err:") == 0 ||
                    (colon == p + 4 && err.compare(colon + 1, 4, "err:") == 0);
        if (wine)
            take_noise(err, p);
        else
            p = line_end(err, p);
    }
    for (size_t p; (p = err.find(noise)) != std::string::npos;)
        take_noise(err, p);
    return err;
}

// How keplu.exe runs under wine: the loader, the program and its words,
// the folder it starts in and the environment of one locale's Windows.
run_options wine_options(std::vector<std::string> args, const std::string &cwd, const std::string &locale)
{
    run_options o;
    o.binary = wine_loader();
    o.args = args;
    o.args.insert(o.args.begin(), KEPLU_EXE);
    o.cwd = cwd;
    // Wine says so when it cannot start a process at all (run_wine).
    o.env = wine_environment(locale, "-all,err+virtual");
    o.timeout_ms = 60000;
    return o;
}

// Wine could not start the process: the page every Windows process shares
// with the system must be mapped at a fixed address, and something the
// kernel placed at random took it first ("failed to map the shared user
// data").  keplu.exe never ran and touched nothing.  noise: what wine
// said in the run.
bool wine_could_not_start(const result &r, const std::string &noise)
{
    return r.status == 1 && r.out.empty() && r.err.empty() &&
           noise.find("failed to map the shared user data") != std::string::npos;
}

// The last run of keplu.exe through pipes, whole: a failed check prints
// it (main's listener), whatever the check itself says.
std::string last_run;

// Runs it so: wine's own noise goes from the error stream to wine_noise,
// which also says when the wineserver was not the same one after the run.
result run_wine(const run_options &o)
{
    long server = wineserver_pid();
    result got = run_keplu(o);
    got.err = without_wine_noise(got.err);
    // Such a run is made again, as a user would start the program again;
    // a keplu.exe that fails at start-up does so every time.
    std::string retried;
    for (int again = 0; again < 3 && wine_could_not_start(got, wine_noise); again++) {
        std::printf("wine could not start keplu.exe (%s): run again\n", wine_noise.c_str());
        retried += wine_noise;
        got = run_keplu(o);
        got.err = without_wine_noise(got.err);
    }
    if (!retried.empty())
        wine_noise = "run again after wine could not start it: " + retried + wine_noise;
    long after = wineserver_pid();
    if (after != server)
        wine_noise += "the wineserver was " + std::to_string(server) + " before the run and " +
                      std::to_string(after) + " after it\n";
    last_run = ::testing::PrintToString(o.args) + ": status " + std::to_string(got.status) +
               "\n  out: " + show_bytes(got.out) + "\n  err: " + show_bytes(got.err) +
               "\n  wine: " + show_bytes(wine_noise) + "\n";
    return got;
}

// Prints the last run with every failed check: a run that wine could not
// finish looks like a failure of keplu.exe until its output and wine's
// own words are seen.
class LastRunOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { last_run.clear(); }
    void OnTestPartResult(const ::testing::TestPartResult &r) override
    {
        if (r.failed() && !last_run.empty())
            std::printf("the last piped run of keplu.exe: %s", last_run.c_str());
    }
};

// keplu.exe through pipes, as run_keplu runs the POSIX program.
result run_piped(const piped_run &r)
{
    run_options o = wine_options(r.args, r.cwd, r.locale);
    o.input = r.input;
    o.answers = r.answers;
    o.timeout_ms = r.timeout_s * 1000;
    return run_wine(o);
}

result run(std::vector<std::string> args, const std::string &input, const std::string &cwd,
           const std::string &locale = japanese)
{
    piped_run r;
    r.args = args, r.input = input, r.cwd = cwd, r.locale = locale;
    return run_piped(r);
}

// keplu.exe (or console_mode.exe running it) with a pseudo-terminal on
// standard input, which wine makes its console, and standard output and
// error to files, or standard output to out_fd; or, DRAWN, with the
// terminal on all three, as wine's console draws itself on a terminal.
class Console {
public:
    static constexpr int DRAWN = -2;
    Console(std::vector<std::string> argv, const std::string &dir, const std::string &locale,
            int out_fd = -1)
        : pty_(24, 80), out_(dir + "/console.out"), err_(dir + "/console.err")
    {
        if (pty_.master() < 0)
            return;
        int slave = pty_.slave();
        bool drawn = out_fd == DRAWN;
        int out = drawn         ? dup(slave)
                  : out_fd >= 0 ? dup(out_fd)
                                : open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = drawn ? dup(slave) : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        argv.insert(argv.begin(), wine_loader());
        pid_ = spawn(argv, wine_environment(locale), dir, slave, out, err, slave);
        pty_.close_slave();
        close(out), close(err);
    }
    ~Console()
    {
        if (pid_ > 0 && status_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Waits until standard output holds text (times times); false after timeout_s.
    bool wait_for(const std::string &text, int times = 1, int timeout_s = 30)
    {
        return wait_until([&] { return count_of(out(), text) >= times; }, timeout_s);
    }
    // Waits until done() holds, reading the console meanwhile; false after timeout_s.
    bool wait_until(const std::function<bool()> &done, int timeout_s = 30)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            drain(10);
        }
        return true;
    }
    void press(const std::string &keys) { pty_.press(keys); }
    // Whether wine has read every key typed (the console has them).
    bool keys_taken() const { return pty_.unread() == 0; }
    // The exit status, once it has ended (-1 when it had to be killed).
    int finish(int timeout_s = 30)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return status_ = -1;
            }
            drain(10);
        }
        return status_ = exit_code(status);
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }
    // Waits until wine has drawn text on the terminal; false after timeout_s.
    bool drawn(const std::string &text, int timeout_s = 30)
    {
        return wait_until([&] { return drawn_.find(text) != std::string::npos; }, timeout_s);
    }
    const std::string &terminal() const { return drawn_; }
    // Keeps the terminal read for ms, as waiting does.
    void idle(int ms)
    {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
             std::chrono::steady_clock::now() < end;)
            drain(10);
    }

private:
    // Reads what wine draws on the terminal, so it never blocks on a full one.
    void drain(int ms)
    {
        std::string shown = pty_.shown(ms);
        drawn_ += shown;
        if (shown.empty())
            usleep(ms * 1000); // nothing, or the terminal is gone with the program
    }

    Pty pty_;
    std::string out_, err_;
    std::string drawn_; // every byte wine wrote to the terminal
    pid_t pid_ = -1;
    int status_ = -2; // not yet ended
};

// A pipe of 64 KiB that holds this much has the program writing it waiting
// in a write.
const int FULL_PIPE = 60000;

// What the pipe read at fd holds now, without waiting.
std::string read_waiting(int fd)
{
    std::string bytes;
    char buf[65536];
    struct pollfd p = {fd, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 0) > 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, (size_t)n);
    return bytes;
}

// ---- The tests ------------------------------------------------------------------

class Windows : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (wine_loader().empty())
            GTEST_SKIP() << "wine is not installed (Debian package wine64)";
        if (!have_locale(japanese))
            GTEST_SKIP() << "the ja_JP.UTF-8 locale is missing (package locales, locale-gen)";
        ASSERT_TRUE(start_wine()) << "wine cannot make its prefix in " << prefix;
    }

    // Western code pages: wine in a locale of a Western country.
    bool have_western()
    {
        return have_locale(western);
    }

    // A directory of the tree, and a file of size bytes filled with 'm'.
    void dir(const std::string &path) { ASSERT_EQ(mkdir((t / path).c_str(), 0755), 0) << path; }
    void file(const std::string &path, size_t size) { write_file(t / path, std::string(size, 'm')); }
    std::string win(const std::string &path = "") const
    {
        return windows_path(path.empty() ? t.path() : t / path);
    }

    TempDir t;
};

TEST(WindowsProgram, IsAStatic64BitConsoleProgramWithinItsBudget)
{
    TempDir t;
    std::string objdump = find_program({"x86_64-w64-mingw32-objdump"});
    if (objdump.empty())
        GTEST_SKIP() << "no x86_64-w64-mingw32-objdump (package binutils-mingw-w64-x86-64)";
    std::string cmd = "'" + objdump + "' -p '" KEPLU_EXE "' > '" + (t / "headers") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string headers = read_file(t / "headers");
    EXPECT_NE(headers.find("file format pei-x86-64"), std::string::npos); // wine64 runs it
    EXPECT_NE(headers.find("(Windows CUI)"), std::string::npos);          // a console program
    // Only the system's own DLLs: nothing a user would have to install.
    std::set<std::string> dlls;
    for (size_t p = 0; (p = headers.find("DLL Name: ", p)) != std::string::npos; p++)
        dlls.insert(headers.substr(p + 10, headers.find('\n', p) - p - 10));
    EXPECT_EQ(dlls, (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
    struct stat st;
    ASSERT_EQ(stat(KEPLU_EXE, &st), 0);
    EXPECT_LE(st.st_size, 65536);
}

TEST_F(Windows, TheCoreTestsPassAsAWindowsProgram)
{
    if (!executable(KEPLU_CORE_TESTS_EXE))
        GTEST_SKIP() << "the core tests were not built for Windows (GoogleTest sources: package "
                        "googletest)";
    int out = open((t / "core.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    pid_t pid = spawn({wine_loader(), KEPLU_CORE_TESTS_EXE}, wine_environment("C.UTF-8"), t.path(),
                      null, out, out);
    close(out), close(null);
    int status = wait_status(pid, std::chrono::steady_clock::now() + std::chrono::minutes(2));
    std::string report = read_file(t / "core.out");
    EXPECT_EQ(status, 0) << report;
    EXPECT_NE(report.find("[  PASSED  ]"), std::string::npos) << report; // it ran, and said so
    EXPECT_EQ(report.find("FAILED"), std::string::npos) << report;
}

TEST_F(Windows, UsageTextAndStatus)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    const std::string usage = sjis(usage_text);
    ASSERT_EQ(usage.substr(0, usage_title.size() + 4), usage_title + "\r\n-a");
    struct {
        std::vector<std::string> words;
        const char *locale;
    } cases[] = {
        {{"/Z"}, japanese},
        {{"-a", "BARE"}, japanese},
        {{"-"}, japanese},
        {{"-f" + std::string(80, 'L')}, japanese},
        // A word with no form in code page 1252 names nothing a reader could open.
        {{"-p\xce\xa9"}, western},
    };
    for (auto &c : cases) {
        result r = run(c.words, "", t.path(), c.locale);
        EXPECT_EQ(r.status, 1) << c.words[0];
        if (c.locale == japanese)
            EXPECT_EQ(show_bytes(r.out), show_bytes(usage)) << c.words[0];
        else
            EXPECT_EQ(r.out.substr(0, usage_title.size() + 2), usage_title + "\r\n") << show_bytes(r.out);
        EXPECT_EQ(r.err, "") << c.words[0];
    }
}

// A start path that cannot be searched, a -s with no number, --help and
// --version: said plainly, and the list stays as it was (nothing asked:
// the end of input at a question would be a refusal, which keeps it too).
TEST_F(Windows, ASlipIsSaidPlainlyAndNoListIsTouched)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    dir("M");
    file("M/SONG.MDX", 1);
    file("AFILE", 1);
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    const std::string usage = sjis(usage_text);
    const struct {
        std::vector<std::string> args;
        const char *locale;
        int status;
        std::string out, err;
    } cases[] = {
        {{"-pMISSING"}, western, 1, "", "Error: MISSING: Path not found.\r\n"},
        {{"-p" + win("MISSING")}, western, 1, "", "Error: " + win("MISSING") + ": Path not found.\r\n"},
        // Wine's words for a file, or a name Windows cannot hold, taken as a folder.
        {{"-pAFILE"}, western, 1, "", "Error: AFILE: Invalid name.\r\n"},
        {{"-pMISS\x1b[2JING"}, western, 1, "", "Error: MISS?[2JING: Invalid name.\r\n"},
        {{"-pMISSING"}, japanese, 1, "", sjis("Error: MISSING: パスが見つかりません。\n")},
        {{"-pM", "-sabc"}, japanese, 1, usage, ""},
        {{"-pM", "-s"}, japanese, 1, usage, ""},
        {{"-pM", "-sk"}, japanese, 1, usage, ""},
        {{"--help"}, japanese, 0, usage, ""},
        {{"-pM", "--version"}, japanese, 0, std::string("keplu ") + KEPLU_VERSION + "\r\n", ""},
        {{"--versions"}, japanese, 1, usage, ""},
        {{"-pM", "-fNONE\\L.KPL"}, western, 1, "", "Error: NONE\\L.KPL: Path not found.\r\n"},
    };
    // Input from a file, as "keplu <NUL" gives it: a run that ends at once
    // leaves no reader of a pipe behind, which wine reports on its way out.
    write_file(t / "NO_KEYS", "");
    for (const auto &c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        run_options o = wine_options(c.args, t.path(), c.locale);
        o.shell = "exec \"$0\" \"$@\" <NO_KEYS";
        result r = run_wine(o);
        EXPECT_EQ(r.status, c.status) << label << show_bytes(wine_noise);
        EXPECT_EQ(show_bytes(r.out), show_bytes(c.out)) << label;
        EXPECT_EQ(show_bytes(r.err), show_bytes(c.err)) << label;
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), "OLD\r\n") << label;
    }
}

// The tree and the runs of the DOS program's test, with this drive's paths.
TEST_F(Windows, SearchesATreeAsTheDosProgramDoes)
{
    const std::string music = win("MUSIC");
    limits_tree want = make_limits_tree(t.path(), music);
    file("MUSIC/SHORT", 1);
    dir("MUSIC/SONGS.MDX"); // a directory: size 0, listed after what it holds
    file("MUSIC/SONGS.MDX/A.MDX", 10);
    for (auto *lines : {&want.top, &want.all, &want.within_1k, &want.empty})
        lines->insert(music + "\\SONGS.MDX");
    for (auto *lines : {&want.all, &want.within_1k})
        lines->insert(music + "\\SONGS.MDX\\A.MDX");
    struct {
        std::vector<std::string> args;
        std::string cwd;
        std::set<std::string> lines;
    } cases[] = {
        {{"-p" + music, "-fALL.KPL"}, t.path(), want.all},
        {{"/A", "-p" + music, "-fTOP.KPL"}, t.path(), want.top},
        {{"-s0", "/p" + music, "-fS0.KPL"}, t.path(), want.empty},
        {{"-S1", "-p" + music, "-fS1.KPL"}, t.path(), want.within_1k},
        {{"-a", "-f..\\HERE.KPL"}, t / "MUSIC", want.top}, // the current directory
        {{"-pMUSIC\\SUB", "-fREL.KPL"}, t.path(), {"MUSIC\\SUB\\IN.MDX"}},
    };
    for (auto &c : cases) {
        result r = run(c.args, "", c.cwd);
        EXPECT_EQ(r.status, 0) << c.args[0];
        std::string list = c.args.back().substr(2);
        if (list[0] == '.')
            list = list.substr(3);
        EXPECT_EQ(lines_of(read_file(t / list)), c.lines) << c.args[0];
        EXPECT_TRUE(whole_lines(read_file(t / list)));
        EXPECT_EQ(r.err, "");
    }

    // The whole console of one search, byte for byte.
    result r = run({"-p" + music + "\\SUB", "-fSUB.KPL"}, "", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(t / "SUB.KPL"), music + "\\SUB\\IN.MDX\r\n");
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(press_any_key) + dos_status(music + "\\SUB") +
                                            dos_total(1)));
}

// Wine keeps the DOS attributes of host files in user.DOSATTRIB.
bool set_dos_attributes(const std::string &path, const char *bits)
{
    return setxattr(path.c_str(), "user.DOSATTRIB", bits, std::strlen(bits), 0) == 0;
}

TEST_F(Windows, AttributesAndLinksDecideTheDescent)
{
    struct {
        const char *dir;
        const char *attributes; // as wine keeps them; null: none
        bool entered;
    } dirs[] = {
        {"PLAIN", nullptr, true},
        {"HID", "0x2", false},
        {"SYS", "0x4", false},
        {"$RECYCLE.BIN", "0x6", false},
        {"System Volume Information", "0x6", false},
        // Read-only means nothing on a Windows directory.  (Neither does
        // archive, but wine never reports that bit for a directory.)
        {"RO", nullptr, true}, // made read-only below, as wine sees a directory no one may write
        {".dot", nullptr, false}, // wine shows a dot name as hidden
    };
    for (auto &d : dirs) {
        dir(d.dir);
        file(std::string(d.dir) + "/IN.MDX", 1);
        if (d.attributes && !set_dos_attributes(t / d.dir, d.attributes))
            GTEST_SKIP() << "the temporary folder's file system keeps no user xattrs";
    }
    file("HIDDEN.MDX", 1);
    file("SYSTEM.MDX", 1);
    file("RDONLY.MDX", 1);
    ASSERT_TRUE(set_dos_attributes(t / "HIDDEN.MDX", "0x2"));
    ASSERT_TRUE(set_dos_attributes(t / "SYSTEM.MDX", "0x4"));
    ASSERT_EQ(chmod((t / "RDONLY.MDX").c_str(), 0444), 0);
    ASSERT_EQ(chmod((t / "RO").c_str(), 0555), 0);
    // Directory links, a loop among them, are not entered (nor listed, by
    // a name that would pass for an MDX file); a link to a file is that file.
    dir("TARGET");
    file("TARGET/T.MDX", 1);
    ASSERT_EQ(symlink("TARGET", (t / "LINK").c_str()), 0);
    ASSERT_EQ(symlink(".", (t / "LOOP.MDX").c_str()), 0);
    ASSERT_EQ(symlink("TARGET/T.MDX", (t / "FILELINK.MDX").c_str()), 0);

    result r = run({"-p" + win(), "-fC.KPL"}, "", t.path());
    chmod((t / "RO").c_str(), 0755);
    EXPECT_EQ(r.status, 0);
    std::set<std::string> want = {win("HIDDEN.MDX"), win("SYSTEM.MDX"), win("RDONLY.MDX"),
                                  win("TARGET") + "\\T.MDX", win("FILELINK.MDX")};
    for (auto &d : dirs)
        if (d.entered)
            want.insert(win(d.dir) + "\\IN.MDX");
    EXPECT_EQ(lines_of(read_file(t / "C.KPL")), want);
}

TEST_F(Windows, PipedDialogue)
{
    struct {
        const char *what;
        std::string input;
        int status;
        std::string list; // afterwards; "*" for the one found line
        const char *renamed;
        std::string after_question; // what the console shows next; all of it when refused
    } cases[] = {
        {"overwrite", "y\n", 0, "*", nullptr, "y\r\n"},
        {"overwrite, CR LF", "Y\r\n", 0, "*", nullptr, "Y\r\n"},
        // cmd's "echo y | keplu" puts a blank before the line end.
        {"overwrite, a blank before the line end", "y \r\n", 0, "*", nullptr, "y\r\n"},
        {"append, blanks before the line end", "a \t\r\n", 0, "OLD\r\n*", nullptr, "a\r\n"},
        {"rename, a blank before the line end", "r \r\nNEW.KPL\r\n", 0, "OLD\r\n", "NEW.KPL",
         "r" + sjis(name_prompt)},
        {"append", "a\r\n", 0, "OLD\r\n*", nullptr, "a\r\n"},
        {"refusal", "n\r\n", 1, "OLD\r\n", nullptr, "n"},
        {"end of input refuses", "", 1, "OLD\r\n", nullptr, ""},
        {"rename", "r\r\nNEW.KPL\r\n", 0, "OLD\r\n", "NEW.KPL", "r" + sjis(name_prompt)},
        {"rename, name glued on", "rNEW.KPL\n", 0, "OLD\r\n", "NEW.KPL", "r" + sjis(name_prompt)},
        {"rename, over-long name refused", "r\n" + std::string(200, 'x') + "\nNEW.KPL\n", 0,
         "OLD\r\n", "NEW.KPL", "r" + sjis(name_prompt) + sjis(name_prompt)},
        {"rename, end of input", "r\n", 1, "OLD\r\n", nullptr, "r" + sjis(name_prompt)},
    };
    for (auto &c : cases) {
        TempDir d;
        mkdir((d / "M").c_str(), 0755);
        write_file(d / "M/SONG.MDX", "m");
        write_file(d / "KEPLU.KPL", "OLD\r\n");
        result r = run({"-pM"}, c.input, d.path());
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string want = c.list;
        if (!want.empty() && want.back() == '*')
            want = want.substr(0, want.size() - 1) + "M\\SONG.MDX\r\n";
        EXPECT_EQ(read_file(d / "KEPLU.KPL"), want) << c.what;
        if (c.renamed)
            EXPECT_EQ(read_file(d / c.renamed), "M\\SONG.MDX\r\n") << c.what;
        else
            EXPECT_EQ(access((d / "NEW.KPL").c_str(), F_OK), -1) << c.what;
        const std::string shown = sjis(overwrite_question("KEPLU.KPL")) + c.after_question;
        EXPECT_EQ(show_bytes(c.status ? r.out : r.out.substr(0, shown.size())), show_bytes(shown))
            << c.what << "; error stream: " << show_bytes(r.err) << show_bytes(wine_noise);
    }

    // The whole console of a run that searches after its answer.
    dir("M");
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    result r = run({"-pM"}, "y\r\n", t.path());
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(overwrite_question("KEPLU.KPL")) + "y" +
                                            sjis(press_any_key) + dos_status("M") + dos_total(0) +
                                            sjis(delete_question("KEPLU.KPL"))));
}

TEST_F(Windows, AKeyStopsTheSearchAndNeverAnswersTheDeleteQuestion)
{
    dir("M");
    file("M/SONG.MDX", 5);
    // Piped: the one key stops the search at its first entry and is flushed.
    result r = run({"-pM", "-fD.KPL"}, "x", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(press_any_key) + dos_status("M") + dos_total(0) +
                                            sjis(delete_question("D.KPL"))));
    EXPECT_EQ(read_file(t / "D.KPL"), ""); // kept: no key answered
    // A key typed once the question is there does answer it.
    piped_run p;
    p.args = {"-s-1", "-pM", "-fE.KPL"}, p.cwd = t.path();
    p.answers = {{sjis(delete_question("E.KPL")), "Y"}};
    r = run_piped(p);
    EXPECT_EQ(r.status, 0);
    const std::string tail = "Y\r\nE.KPL" + sjis("を削除しました\n");
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(show_bytes(r.out.substr(r.out.size() - tail.size())), show_bytes(tail));
    EXPECT_EQ(access((t / "E.KPL").c_str(), F_OK), -1);
}

TEST_F(Windows, KeysFromTheConsoleNeedNoEnter)
{
    dir("M");
    file("M/SONG.MDX", 5);
    const std::string line = "M\\SONG.MDX\r\n";
    const std::string question = sjis(overwrite_question("KEPLU.KPL"));
    // One key answers at once; R takes an edited line, which the console echoes.
    struct {
        const char *what;
        std::vector<std::string> keys; // each after the console shows the text before it
        std::string list;
        const char *renamed;
    } cases[] = {
        {"append", {"a"}, "OLD\r\n" + line, nullptr},
        {"overwrite", {"Y"}, line, nullptr},
        {"rename, edited", {"r", "NEX\x7fW.KPL\r"}, "OLD\r\n", "NEW.KPL"},
        // The Enter pressed by habit behind an answer belongs to it.
        {"append, Enter behind", {"A\r"}, "OLD\r\n" + line, nullptr},
        {"overwrite, Enter behind", {"y\r"}, line, nullptr},
        {"rename, Enter behind", {"R\r", "NEW.KPL\r"}, "OLD\r\n", "NEW.KPL"},
    };
    for (auto &c : cases) {
        write_file(t / "KEPLU.KPL", "OLD\r\n");
        unlink((t / "NEW.KPL").c_str());
        Console con({KEPLU_EXE, "-pM"}, t.path(), japanese);
        ASSERT_TRUE(con.wait_for(question)) << c.what << show_bytes(con.out());
        con.press(c.keys[0]);
        if (c.keys.size() > 1) {
            ASSERT_TRUE(con.wait_for(sjis(name_prompt))) << c.what;
            con.press(c.keys[1]);
        }
        EXPECT_EQ(con.finish(), 0) << c.what;
        EXPECT_EQ(read_file(t / "KEPLU.KPL"), c.list) << c.what;
        if (c.renamed) {
            EXPECT_EQ(read_file(t / c.renamed), line) << c.what;
        }
        // The answer is echoed; the search and the total follow.
        std::string want = question + std::string(1, c.keys[0][0]) + "\r\n" +
                           (c.renamed ? sjis(name_prompt).substr(2) : "");
        EXPECT_EQ(show_bytes(con.out().substr(0, want.size())), show_bytes(want)) << c.what;
        EXPECT_NE(con.out().find(dos_status("M") + dos_total(1)), std::string::npos) << c.what;
        EXPECT_EQ(count_of(con.out(), sjis(name_prompt)), c.renamed ? 1 : 0) << c.what;
    }
}

// The shell sends standard output to a file, the keys come from the
// console: the question is drawn on the console too.
TEST_F(Windows, AQuestionIsShownOnTheConsoleWhenOutputGoesToAFile)
{
    dir("M");
    file("M/SONG.MDX", 5);
    write_file(t / "KEPLU.KPL", "OLD\r\n");
    Console con({"cmd", "/c", windows_path(KEPLU_EXE) + " -pM >OUT.TXT"}, t.path(), japanese, Console::DRAWN);
    EXPECT_TRUE(con.drawn("[KEPLU.KPL]があります。重ね書きしますか？")) << show_bytes(con.terminal());
    EXPECT_TRUE(con.drawn("Y)es N)o A)ppend R)ename:")) << show_bytes(con.terminal());
    con.press("a");
    EXPECT_EQ(con.finish(), 0);
    EXPECT_EQ(read_file(t / "KEPLU.KPL"), "OLD\r\nM\\SONG.MDX\r\n");
    // The file has what it had before: the question once, the answer echoed.
    const std::string want = sjis(overwrite_question("KEPLU.KPL")) + "a" + sjis(press_any_key);
    const std::string out = read_file(t / "OUT.TXT");
    EXPECT_EQ(show_bytes(out.substr(0, want.size())), show_bytes(want));
    EXPECT_EQ(count_of(out, sjis(overwrite_question("KEPLU.KPL"))), 1);
}

TEST_F(Windows, AConsoleKeyStopsALongSearch)
{
    // Long enough under wine that the search is still going when the key comes.
    dir("BIG");
    for (int i = 0; i < 40; i++) {
        dir("BIG/D" + std::to_string(i));
        for (int j = 0; j < 100; j++)
            dir("BIG/D" + std::to_string(i) + "/E" + std::to_string(j));
    }
    // The console is a pipe read only once the key is typed: full, it holds
    // the search in a write far from its end, so the key comes while it
    // searches however slow the machine is.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    Console con({KEPLU_EXE, "-pBIG", "-s-1", "-fS.KPL"}, t.path(), japanese, pipe_fds[1]);
    close(pipe_fds[1]);
    ASSERT_TRUE(wait_until_held_up(pipe_fds[0], FULL_PIPE, [&](int ms) { con.idle(ms); }, 60000))
        << "the search never filled its pipe";
    con.press("x");
    ASSERT_TRUE(con.wait_until([&] { return con.keys_taken(); })) << "wine never read the key";
    const std::string question = sjis(delete_question("S.KPL"));
    std::string out;
    ASSERT_TRUE(con.wait_until([&] {
        out += read_waiting(pipe_fds[0]);
        return out.find(question) != std::string::npos;
    })) << show_bytes(out.substr(0, 500));
    con.press("n");
    EXPECT_EQ(con.finish(), 0);
    out += read_to_end(pipe_fds[0]);
    close(pipe_fds[0]);
    EXPECT_LT(count_of(out, searching), 4041); // stopped before the end
    std::string tail = dos_total(0) + question + "n";
    EXPECT_EQ(show_bytes(out.substr(out.size() - std::min(out.size(), tail.size()))),
              show_bytes(tail)); // the stop key answered nothing
    EXPECT_EQ(access((t / "S.KPL").c_str(), F_OK), 0);
}

// Ctrl-C during a search: every whole line found is in the list.  The
// console goes into a pipe no one reads, so once it is full the search
// waits there with its list open, and the lines it found are known from
// the folders its status line showed.
TEST_F(Windows, CtrlCInASearchKeepsEveryLineFound)
{
    const int folders = 1500;
    dir("BIG");
    for (int i = 0; i < folders; i++) {
        dir("BIG/D" + std::to_string(i));
        file("BIG/D" + std::to_string(i) + "/S.MDX", 1);
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Console con({KEPLU_EXE, "-pBIG", "-fC.KPL"}, t.path(), japanese, out[1]);
    close(out[1]);
    ASSERT_TRUE(wait_until_held_up(out[0], FULL_PIPE, [&](int ms) { con.idle(ms); }, 60000))
        << "the run never filled its pipe";
    con.press("\x03");
    EXPECT_EQ(con.finish(), 0xC000013A & 0xFF); // as Windows ends a program on Ctrl-C
    std::string console = read_to_end(out[0]);
    close(out[0]);
    int shown = count_of(console, searching + "BIG\\D");
    ASSERT_LT(shown, folders) << "the search had ended";
    std::string list = read_file(t / "C.KPL");
    EXPECT_TRUE(whole_lines(list)) << show_bytes(list.substr(list.size() - 40));
    // The folder shown last may have been left before its line was found.
    std::vector<std::string> lines = crlf_lines(list);
    EXPECT_GE((int)lines.size(), shown - 1);
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size());
    for (const std::string &line : lines)
        EXPECT_EQ(line.rfind("BIG\\D", 0), 0u) << line;
}

TEST_F(Windows, TheConsoleModeIsRestoredOnEveryWayOut)
{
    if (!executable(KEPLU_CONSOLE_MODE_EXE))
        GTEST_SKIP() << "console_mode.exe was not built";
    dir("M");
    file("M/SONG.MDX", 5);
    const std::string question = sjis(overwrite_question("L.KPL"));
    struct {
        const char *what;
        bool list_exists;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> keys; // after this output, press these
        const char *status;
        bool line_mode; // the name prompt switched to the console's line editing
    } cases[] = {
        {"the end of a search", false, {"-s-1"}, {{"Y)es N)o:", "n"}}, "0", false},
        {"a refusal", true, {}, {{question, "n"}}, "1", false},
        {"Ctrl-C at the question", true, {}, {{question, "\x03"}}, "3221225786", false},
        {"Ctrl-C at the name prompt", true, {}, {{question, "r"}, {sjis(name_prompt), "\x03"}},
         "3221225786", true},
        {"the usage text", false, {"-x"}, {}, "1", false},
        {"an error", false, {"-fM"}, {{sjis("同名のファイル[M]"), "y"}}, "1", false},
    };
    for (auto &c : cases) {
        unlink((t / "L.KPL").c_str());
        unlink((t / "MODES").c_str());
        // The last case's modes would otherwise be read as this one's
        // until the helper makes the file anew, and a key typed too early.
        unlink((t / "MODES.live").c_str());
        if (c.list_exists)
            write_file(t / "L.KPL", "OLD\r\n");
        std::vector<std::string> argv = {KEPLU_CONSOLE_MODE_EXE, win("MODES"),
                                         windows_path(KEPLU_EXE), "-pM", "-fL.KPL"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Console con(argv, t.path(), japanese);
        // Each prompt's text comes before its mode: a key typed between the
        // two would be taken all the same, but the mode never seen.  Typed
        // once the mode a prompt sets is the last one seen: one-key mode at
        // the question, line editing again at the name prompt.
        auto live_modes = [&] { // the first is the shell's own
            std::vector<unsigned long> modes;
            std::string live = read_file(t / "MODES.live");
            for (size_t p = 0, e; (e = live.find('\n', p)) != std::string::npos; p = e + 1)
                modes.push_back(std::stoul(live.substr(p, e - p), nullptr, 16));
            return modes;
        };
        size_t modes_seen = 1;
        for (auto &k : c.keys) {
            ASSERT_TRUE(con.wait_for(k.first)) << c.what << show_bytes(con.out());
            bool line_editing = k.first == sjis(name_prompt);
            EXPECT_TRUE(con.wait_until([&] {
                std::vector<unsigned long> modes = live_modes();
                return modes.size() > modes_seen &&
                       (line_editing ? modes.back() == modes[0] : (modes.back() & 0x6ul) == 0);
            })) << c.what << ": " << read_file(t / "MODES.live");
            modes_seen = live_modes().size();
            con.press(k.second);
        }
        EXPECT_EQ(con.finish(), 0) << c.what;
        std::string modes = read_file(t / "MODES");
        // before=M during=... after=M status=S
        size_t during = modes.find(" during="), after = modes.find(" after=");
        size_t status = modes.find(" status=");
        ASSERT_TRUE(modes.rfind("before=", 0) == 0 && during != std::string::npos &&
                    after != std::string::npos && status != std::string::npos)
            << c.what << ": " << modes;
        std::string before = modes.substr(7, during - 7);
        EXPECT_EQ(modes.substr(after + 7, status - after - 7), before) << c.what << ": " << modes;
        EXPECT_EQ(modes.substr(status + 8, modes.find('\n') - status - 8), c.status)
            << c.what << ": " << modes;
        // While keplu waits for a key, the console gives single keys without
        // echo (line input and echo off: 2h and 4h).
        char key_mode[32];
        snprintf(key_mode, sizeof key_mode, "%lx", std::stoul(before, nullptr, 16) & ~0x6ul);
        std::string seen = "," + modes.substr(during + 8, after - during - 8) + ",";
        if (!c.keys.empty()) {
            EXPECT_NE(seen.find("," + std::string(key_mode) + ","), std::string::npos)
                << c.what << ": " << modes;
        }
        if (c.line_mode) { // and back to the shell's line editing for the name
            EXPECT_GE(count_of(seen, "," + before + ","), 2) << c.what << ": " << modes;
        }
    }
}

// keplu.exe with words, its console a pseudo-terminal of the screen's size
// that screen shows, standard input empty; its exit status.
int run_on_screen(std::vector<std::string> words, Screen &screen, const std::string &cwd)
{
    struct winsize ws = {(unsigned short)screen.rows(), (unsigned short)screen.cols(), 0, 0};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return -1;
    int in = open("/dev/null", O_RDONLY);
    words.insert(words.begin(), {wine_loader(), KEPLU_EXE});
    pid_t pid = spawn(words, wine_environment(japanese), cwd, in, slave, slave);
    close(slave), close(in);
    char buf[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        screen.feed(buf, (size_t)n);
    }
    int status = wait_status(pid, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    close(master);
    return status;
}

// The console itself on a pseudo-terminal of a set width, as wine draws it,
// rebuilt by a terminal emulator: the status line never wraps or scrolls,
// and a path too long for the row is shown by its end.
TEST_F(Windows, TheStatusLineFitsTheConsolesRow)
{
    if (!Screen::available())
        GTEST_SKIP() << "libvterm is missing (Debian package libvterm-dev)";
    const std::string deep = "T/" + std::string(30, 'd') + "/" + std::string(30, 'e');
    dir("T"), dir("T/" + std::string(30, 'd')), dir(deep);
    file(deep + "/A.MDX", 1);
    for (int cols : {60, 80}) {
        SCOPED_TRACE(cols);
        Screen screen(20, cols);
        int widest = 0;          // columns of the widest status row seen at a carriage return
        std::string last_status; // the status row last seen
        screen.on_return = [&] {
            int r = screen.find_row("検索中");
            if (r >= 0)
                last_status = screen.row(r);
            for (int c = cols - 1; r >= 0 && c >= widest; c--)
                if (!screen.cell_blank(r, c)) {
                    widest = c + 1;
                    break;
                }
        };
        EXPECT_EQ(run_on_screen({"-pT", "-fL" + std::to_string(cols) + ".KPL"}, screen, t.path()), 0);
        EXPECT_EQ(screen.scrolled(), 0) << screen.dump();
        EXPECT_GE(screen.find_row("何かキーを押すと中断します"), 0) << screen.dump();
        EXPECT_LT(widest, cols) << screen.dump();
        // The path's end is what is shown: the file's own folder, cut from
        // the left where the row is too narrow for all of it.
        EXPECT_NE(last_status.find("\\" + std::string(30, 'e')), std::string::npos) << last_status;
        EXPECT_EQ(last_status.find("T\\d") == std::string::npos, cols == 60) << last_status;
        EXPECT_EQ(lines_of(read_file(t / ("L" + std::to_string(cols) + ".KPL"))),
                  std::set<std::string>{"T\\" + std::string(30, 'd') + "\\" + std::string(30, 'e') +
                                        "\\A.MDX"});
    }
}

// What the console shows of names: halfwidth katakana one column each, so
// a path of them that fits is shown whole; control characters as "?", so a
// name can neither clear the screen nor break the status line; and the
// total at the left edge of its own row, however wide the row.
TEST_F(Windows, TheConsoleShowsNamesAsTheyFitAndTheTotalOnItsOwnRow)
{
    if (!Screen::available())
        GTEST_SKIP() << "libvterm is missing (Debian package libvterm-dev)";
    std::string kana; // ｶﾀｶﾅ...: 45 columns, 90 if counted as wide
    for (int i = 0; i < 45; i++)
        kana += i % 2 ? "\xEF\xBE\x80" : "\xEF\xBD\xB6";
    struct {
        std::string folder; // below T, as Linux names it
        std::string shown;  // the status row for it
    } cases[] = {
        {kana, "検索中…T\\" + kana},
        {"N\x1B[2JX", "検索中…T\\N?[2JX"},
        {"L\nF", "検索中…T\\L?F"},
    };
    dir("T");
    for (auto &c : cases)
        dir("T/" + c.folder);
    // A Windows path holds no control character: only this one is entered.
    file("T/" + kana + "/A.MDX", 1);
    for (int cols : {60, 80, 120}) {
        SCOPED_TRACE(cols);
        Screen screen(20, cols);
        std::set<std::string> rows; // every status row seen
        screen.on_return = [&] {
            for (int r = screen.find_row("検索中"); r >= 0; r = screen.find_row("検索中", r + 1))
                rows.insert(screen.row(r));
        };
        EXPECT_EQ(run_on_screen({"-pT", "-fL" + std::to_string(cols) + ".KPL"}, screen, t.path()), 0);
        for (auto &c : cases)
            EXPECT_EQ(rows.count(c.shown), 1u) << show_bytes(c.shown) << "\n" << screen.dump();
        EXPECT_GE(screen.find_row("何かキーを押すと中断します"), 0) << screen.dump(); // not wiped
        int r = screen.find_row("検索ファイル総数:1");
        EXPECT_GE(r, 0) << screen.dump();
        if (r >= 0) {
            EXPECT_EQ(screen.row(r), "検索ファイル総数:1") << screen.dump();
        }
        EXPECT_EQ(screen.scrolled(), 0) << screen.dump();
    }
}

TEST_F(Windows, JapaneseNamesAndTheTrailByte5C)
{
    // 表 and ソ end in the byte of "\" in code page 932: the search must not
    // take their paths for ones ending in a separator.
    const std::string hyo_utf8 = "表", so_utf8 = "ソ";
    dir(hyo_utf8);
    file(hyo_utf8 + "/X.MDX", 1);
    dir(hyo_utf8 + "/" + so_utf8);
    file(hyo_utf8 + "/" + so_utf8 + "/" + hyo_utf8 + ".MDX", 1);
    result r = run({"-p" + hyo_utf8, "-fH.KPL"}, "", t.path()); // the word arrives as UTF-16
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(read_file(t / "H.KPL")),
              (std::set<std::string>{hyo + "\\X.MDX", hyo + "\\" + so + "\\" + hyo + ".MDX"}));
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(press_any_key) + dos_status(hyo) +
                                            dos_status(hyo + "\\" + so) + dos_total(2)));
}

TEST_F(Windows, OtherDoubleByteCodePagesHaveTheirOwnTrailByte5C)
{
    if (!have_locale(taiwanese))
        GTEST_SKIP() << "the zh_TW.UTF-8 locale is missing (package locales, locale-gen)";
    // In Big5 功 is A5 5C and 許 B3 5C: their paths do not end in "\".
    const std::string gong = "\xA5\x5C", xu = "\xB3\x5C";
    dir("功");
    file("功/X.MDX", 1);
    dir("功/許");
    file("功/許/Y.MDX", 1);
    const std::set<std::string> below = {gong + "\\X.MDX", gong + "\\" + xu + "\\Y.MDX"};
    result r = run({"-p功", "-fB.KPL"}, "", t.path(), taiwanese);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(read_file(t / "B.KPL")), below);
    // Searched from above, the folder and all below it are there too.
    r = run({"-fALL.KPL"}, "", t.path(), taiwanese);
    EXPECT_EQ(r.status, 0);
    std::set<std::string> all;
    for (const std::string &line : lines_of(read_file(t / "ALL.KPL")))
        all.insert(line.substr(line.rfind(gong)));
    EXPECT_EQ(all, below);
}

TEST_F(Windows, AWesternCodePageListsWhatItCanSpell)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    // Code page 1252 has é but neither Ω nor 表: names without a form there
    // are passed over, a directory with all it holds.
    dir("M");
    file("M/caf\xc3\xa9.mdx", 1);
    file("M/\xce\xa9.MDX", 1);
    dir("M/\xce\xa9");
    file("M/\xce\xa9/IN.MDX", 1);
    dir("M/表");
    file("M/表/IN.MDX", 1);
    dir("M/\xc3\xa9t\xc3\xa9");
    file("M/\xc3\xa9t\xc3\xa9/IN.MDX", 1);
    result r = run({"-pM", "-fW.KPL"}, "", t.path(), western);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines_of(read_file(t / "W.KPL")),
              (std::set<std::string>{"M\\caf\xe9.mdx", "M\\\xe9t\xe9\\IN.MDX"}));
    // Redirected, the console has the OEM code page 437: é is 82h there, and
    // the Japanese texts have no form but "?".
    EXPECT_NE(r.out.find("\r" + std::string(4, '?') + "M\\\x82t\x82\r"), std::string::npos)
        << show_bytes(r.out);
    EXPECT_EQ(r.out.find("\xce\xa9"), std::string::npos);
}

TEST_F(Windows, TheMdxSuffixIgnoresCaseAndWildcardsArriveAsTyped)
{
    dir("M");
    for (const char *name : {"a.mdx", "B.Mdx", "C.MDX", "d.mdx.txt", "E.MD", "MDX"})
        file(std::string("M/") + name, 1);
    result r = run({"-pM", "-fCASE.KPL"}, "", t.path());
    EXPECT_EQ(lines_of(read_file(t / "CASE.KPL")),
              (std::set<std::string>{"M\\a.mdx", "M\\B.Mdx", "M\\C.MDX"}));
    // A pattern in the list name is the program's: it matches the old list
    // (ignoring case, as the file system does) and the question shows it.
    r = run({"-fcas*.kpl", "-pM"}, "n", t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(overwrite_question("cas*.kpl")) + "n"));
}

TEST_F(Windows, TheListFileAppendsInWholeLinesAndReportsErrors)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    dir("M");
    file("M/SONG.MDX", 1);
    // Appending mends an old list that ends without a line end and in a DOS
    // end-of-file mark; a hidden list is overwritten like any other.
    write_file(t / "A.KPL", "OLD\r\nLAST\x1a");
    result r = run({"-pM", "-fA.KPL"}, "a", t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(show_bytes(read_file(t / "A.KPL")), show_bytes("OLD\r\nLAST\r\nM\\SONG.MDX\r\n"));
    write_file(t / "H.KPL", "OLD\r\n");
    if (set_dos_attributes(t / "H.KPL", "0x2")) {
        r = run({"-pM", "-fH.KPL"}, "y", t.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(t / "H.KPL"), "M\\SONG.MDX\r\n");
    }

    // The system's text for what went wrong, in the console's code page.
    struct {
        const char *what;
        std::vector<std::string> args;
        std::string input;
        const char *locale;
        std::string err;
    } cases[] = {
        {"a directory", {"-fM"}, "y", japanese, sjis("Error: M: アクセスが拒否されました。\n")},
        {"no such folder", {"-fNONE\\L.KPL"}, "", japanese,
         sjis("Error: NONE\\L.KPL: パスが見つかりません。\n")},
        {"a directory", {"-fM"}, "y", western, "Error: M: Access denied.\r\n"},
    };
    for (auto &c : cases) {
        r = run(c.args, c.input, t.path(), c.locale);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(show_bytes(r.err), show_bytes(c.err)) << c.what;
    }
}

TEST_F(Windows, AListThatCannotGrowKeepsWholeLinesAndEndsInAnError)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    dir("M");
    for (int i = 0; i < 200; i++)
        file("M/SONG" + std::to_string(i) + ".MDX", 1);
    // A device that takes nothing: the system's text for a full disk.
    result r = run({"-pM", "-fZ:\\dev\\full"}, "y", t.path(), western);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Z:\\dev\\full: Disk full.\r\n");

    // A real file-size limit on the wine process: its writes past it fail
    // (wine has no closer code for that than a general failure).
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    close(in[1]);
    pid_t pid = spawn({wine_loader(), KEPLU_EXE, "-pM", "-fF.KPL"}, wine_environment(western),
                      t.path(), in[0], out[1], out[1], -1, [] {
                          struct rlimit lim = {1000, 1000};
                          setrlimit(RLIMIT_FSIZE, &lim);
                          signal(SIGXFSZ, SIG_IGN);
                      });
    close(in[0]), close(out[1]);
    std::string console = read_to_end(out[0]);
    close(out[0]);
    EXPECT_EQ(wait_status(pid, std::chrono::steady_clock::now() + std::chrono::minutes(1)), 1);
    size_t error = console.find("Error: ");
    ASSERT_NE(error, std::string::npos) << show_bytes(console);
    EXPECT_GT(console.size(), error + 9); // a text of the system's
    EXPECT_EQ(console.substr(console.size() - 2), "\r\n");
    EXPECT_EQ(console.find(sjis("総数")), std::string::npos); // no total after the failure
    std::string list = read_file(t / "F.KPL");
    EXPECT_TRUE(whole_lines(list)) << show_bytes(list);
    EXPECT_LE(list.size(), 1000u);
    EXPECT_GE(list.size(), 900u);
    for (const std::string &line : crlf_lines(list))
        EXPECT_EQ(line.rfind("M\\SONG", 0), 0u) << line;
}

// Only a plain file on a disk is offered for deletion: never a device, in
// any spelling.  The one key typed ahead never answers a delete question
// (it stops the search, and is flushed), so not even a build that asked
// would ask the system to delete one of the host's devices.
TEST_F(Windows, ADeviceInAnySpellingIsNeverOfferedForDeletion)
{
    dir("EMPTY");
    const std::vector<std::string> names = {"NUL", "nul", "NUL.KPL", "nul.txt", "\\\\.\\NUL",
                                            win() + "\\NUL", "EMPTY\\NUL.LST", "CON"};
    for (const std::string &name : names) {
        result r = run({"-pEMPTY", "-f" + name}, "y", t.path());
        EXPECT_EQ(r.out.find(sjis("を削除しますか")), std::string::npos)
            << name << ": " << show_bytes(r.out);
        EXPECT_EQ(r.out.find(sjis("を削除しました")), std::string::npos) << name;
    }
    struct stat st;
    EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    // A plain file still is, and what it deletes is checked once the answer
    // is in: lines another program added meanwhile are kept.
    piped_run p;
    p.args = {"-pEMPTY", "-fL.KPL"}, p.cwd = t.path();
    p.answers = {{sjis(delete_question("L.KPL")), "Y",
                  [&] { std::ofstream(t / "L.KPL", std::ios::app) << "OTHER\r\n"; }}};
    result late = run_piped(p);
    EXPECT_EQ(late.status, 1);
    EXPECT_EQ(late.err, "Error: L.KPL: changed since it was written\r\n");
    EXPECT_EQ(read_file(t / "L.KPL"), "OTHER\r\n");
}

// Whether the list is there is asked of the name itself: a folder that may
// be written but not listed still has it.  Root lists every folder, and
// wine's server opens folders for its programs: as root, the case runs as
// the user nobody, with a server and a copy of the prefix of its own.
TEST_F(Windows, AnExistingListInAFolderThatCannotBeListedIsAskedAbout)
{
    dir("M");
    dir("wx");
    write_file(t / "wx/L.KPL", "OLD\r\n");
    chmod((t / "wx/L.KPL").c_str(), 0666);
    chmod((t / "wx").c_str(), 0333);
    chmod(t.path().c_str(), 0777);
    run_options o = wine_options({"-pM", "-fwx\\L.KPL"}, t.path(), japanese);
    o.input = "n";
    TempDir own;
    const std::string own_prefix = own / "prefix";
    if (geteuid() == 0) {
        // The server's socket is the root server's: the copy starts its own.
        ASSERT_EQ(std::system(("cp -a '" + prefix + "' '" + own_prefix + "' && rm -f '" + own_prefix +
                               "/wineserver' && cp '" + KEPLU_EXE + "' '" + own.path() +
                               "/keplu.exe' && chown -R 65534:65534 '" + own.path() + "'")
                                  .c_str()),
                  0);
        chmod(own.path().c_str(), 0755);
        o.args[0] = own / "keplu.exe";
        o.env[0] = "WINEPREFIX=" + own_prefix;
        for (std::string &e : o.env)
            if (e.rfind("HOME=", 0) == 0)
                e = "HOME=" + own.path();
        o.in_child = [] {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(125);
        };
    }
    result r = run_wine(o);
    if (geteuid() == 0) {
        run_options stop = o;
        stop.binary = wine_server();
        stop.args = {"-k"};
        stop.input = "";
        run_keplu(stop);
    }
    chmod((t / "wx").c_str(), 0755);
    if (r.status == 125)
        GTEST_SKIP() << "running as root, and the user nobody is not to be had";
    EXPECT_EQ(r.status, 1) << r.err << wine_noise;
    EXPECT_EQ(show_bytes(r.out), show_bytes(sjis(overwrite_question("wx\\L.KPL")) + "n"));
    EXPECT_EQ(read_file(t / "wx/L.KPL"), "OLD\r\n");
}

TEST_F(Windows, WhileOneRunWritesTheListNoOtherWriterGetsIn)
{
    if (!have_western())
        GTEST_SKIP() << "the en_US.UTF-8 locale is missing (package locales, locale-gen)";
    // The first run's console goes into a pipe no one reads: once it is
    // full, the run waits in its search with its list open.
    dir("BIG");
    for (int i = 0; i < 1200; i++)
        dir("BIG/D" + std::to_string(i));
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    int null = open("/dev/null", O_WRONLY);
    pid_t first = spawn({wine_loader(), KEPLU_EXE, "-pBIG", "-fL.KPL"}, wine_environment(western),
                        t.path(), in[0], out[1], null);
    close(in[0]), close(out[1]), close(null);
    ASSERT_TRUE(wait_until_held_up(out[0], FULL_PIPE, [](int ms) { usleep(ms * 1000); }, 30000))
        << "the first run never filled its pipe";

    result second = run({"-pBIG", "-fL.KPL"}, "y", t.path(), western);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Error: L.KPL: Sharing violation.\r\n");

    close(in[1]);
    std::string console = read_to_end(out[0]);
    close(out[0]);
    EXPECT_EQ(wait_status(first, std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0);
    EXPECT_EQ(count_of(console, "BIG\\D"), 1200); // the first run went on to its end
    EXPECT_EQ(crlf_lines(read_file(t / "L.KPL")).size(), 0u);
}

} // namespace

// --start-wine and --stop-wine make and remove the run's wine prefix and
// server (ctest's fixture around the tests); anything else runs tests.
int main(int argc, char **argv)
{
    keep_wine_addresses_clear();
    if (argc == 2 && std::string(argv[1]) == "--start-wine") {
        if (wine_loader().empty()) {
            std::printf("[  SKIPPED ] wine is not installed (Debian package wine64)\n");
            return 0;
        }
        return start_wine() ? 0 : 1;
    }
    if (argc == 2 && std::string(argv[1]) == "--stop-wine") {
        stop_wine();
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LastRunOnFailure);
    return RUN_ALL_TESTS();
}
