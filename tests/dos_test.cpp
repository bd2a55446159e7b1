// The DOS programs run for real in DOSBox: KEPLU.COM (PC-98, its INT 18h
// stood in for by KEYS.COM) and KEPLUAT.COM (IBM PC).  Each test writes a
// tree and a batch file into a folder mounted as drive C:, runs one DOSBox
// session with a time bound, and reads back the console, the lists and the
// exit statuses the batch file recorded.  Helpers of our own (tests/dos)
// type keys, take memory away and check the chain of memory blocks, show
// the screen, make a DOS function fail, and measure the stack.
#include "files.h"
#include "limits_tree.h"
#include "show_bytes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Texts as the programs show them: Shift-JIS, CR LF.
const std::string blanks(79, ' ');
const std::string press_any_key = "\r\n\x89\xbd\x82\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb7"
                                  "\x82\xc6\x92\x86\x92\x66\x82\xb5\x82\xdc\x82\xb7\r\n";
const std::string searching = "\x8c\x9f\x8d\xf5\x92\x86\x81\x63";
const std::string total_text = "\x8c\x9f\x8d\xf5\x83\x74\x83\x40\x83\x43\x83\x8b\x91\x8d"
                               "\x90\x94:";
const std::string delete_question_tail = "]\x82\xf0\x8d\xed\x8f\x9c\x82\xb5\x82\xdc\x82\xb7\x82\xa9"
                                         "\x81\x48 Y)es N)o:";
const std::string deleted_tail = "\x82\xf0\x8d\xed\x8f\x9c\x82\xb5\x82\xdc\x82\xb5\x82\xbd\r\n";
const std::string file_word = "\x83\x74\x83\x40\x83\x43\x83\x8b"; // ファイル
std::string overwrite_question(const std::string &name)
{
    return "\x93\xaf\x96\xbc\x82\xcc" + file_word + "[" + name + "]\x82\xaa\x82\xa0\x82\xe8\x82\xdc" +
           "\x82\xb7\x81\x42\x8f\x64\x82\xcb\x8f\x91\x82\xab\x82\xb5\x82\xdc\x82\xb7\x82\xa9\x81\x48" +
           "\r\nY)es N)o A)ppend R)ename:";
}
const std::string usage_text = std::string("keplu\tver ") + KEPLU_VERSION + "\r\n"
                               "-a      :\x8d\xc4\x8b\x41\x92\x54\x8d\xf5\x82\xb5\x82\xc8\x82\xa2\r\n"
                               "-fxx    :xx==\x83\x74\x83\x40\x83\x43\x83\x8b\x96\xbc\r\n"
                               "-pxx    :xx==\x8c\x9f\x8d\xf5\x83\x70\x83\x58\x96\xbc\r\n"
                               "-sxx    :xx==MDX\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x54\x83\x43"
                               "\x83\x59(\x92\x50\x88\xca:KB)\r\n";
const std::string hyo = "\x95\x5C"; // 表: its trail byte is "\"

std::string status_line(const std::string &path)
{
    return blanks + "\r" + searching + path + "\r";
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The lines of a list in no order: the search takes entries as the file
// system gives them.
std::set<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines = crlf_lines(text);
    return std::set<std::string>(lines.begin(), lines.end());
}

bool have_program(const char *name)
{
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}


struct machine {
    const char *name;    // for the test's name
    const char *program; // the .COM as DOS sees it
    const char *source;  // where the build left it
    const char *map;     // its link map
    const char *bios;    // KEYS.COM options the program needs resident
};

// DOSBox takes paths without quotes: the test folders have no blanks.
void PrintTo(const machine &m, std::ostream *os)
{
    *os << m.name;
}

class Dos : public ::testing::TestWithParam<machine> {
protected:
    void SetUp() override
    {
        if (!have_program("dosbox"))
            GTEST_SKIP() << "dosbox is not installed (Debian package dosbox)";
        char tmpl[] = "/tmp/keplu-dos-XXXXXX";
        root_ = mkdtemp(tmpl);
        c_ = root_ + "/c";
        mkdir(c_.c_str(), 0755);
        copy(GetParam().source, c_ + "/" + GetParam().program);
        for (const char *helper : {KEYS_COM, MCB_COM, SCR_COM, FAIL_COM}) {
            std::string from = helper;
            copy(from, c_ + from.substr(from.rfind('/')));
        }
    }
    void TearDown() override
    {
        if (!root_.empty() && !std::getenv("KEPLU_KEEP_DOSBOX_FILES"))
            std::system(("rm -rf '" + root_ + "'").c_str());
    }

    static void copy(const std::string &from, const std::string &to)
    {
        write_file(to, read_file(from));
    }
    std::string c(const std::string &path) const { return c_ + "/" + path; }
    void dir(const std::string &path) { mkdir(c(path).c_str(), 0755); }
    void file(const std::string &path, size_t size) { write_file(c(path), std::string(size, 'm')); }

    // The batch lines that load what the program needs, and timed keys:
    // keys that arrive ticks timer ticks (18 a second) after the start, late
    // enough that the run before them is over even on a busy machine.
    std::string setup(const std::string &timed_keys = "", int ticks = 36) const
    {
        std::string options = GetParam().bios;
        if (!timed_keys.empty())
            options += " /T" + std::to_string(ticks) + " " + timed_keys;
        return options.empty() ? "" : "KEYS " + options;
    }
    // Lines that run a command line, its standard output into NAME.OUT and
    // its exit status into NAME.ST.
    static std::string command(const std::string &name, const std::string &line)
    {
        return line + " > " + name + ".OUT\r\n" + "IF ERRORLEVEL 1 ECHO S1 >> " + name +
               ".ST\r\n" + "IF NOT ERRORLEVEL 1 ECHO S0 >> " + name + ".ST";
    }
    // Lines that run the program so; before is put in front of it (a pipe).
    std::string run(const std::string &name, const std::string &args,
                    const std::string &before = "", const std::string &after = "") const
    {
        return command(name, before + GetParam().program + " " + args + after);
    }
    // Lines that run the program on a clear screen and keep what it showed
    // there, as NAME.SCR: what went to the screen and not to standard output.
    std::string run_on_screen(const std::string &name, const std::string &args,
                              const std::string &before = "", const std::string &after = "") const
    {
        return "CLS\r\n" + run(name, args, before, after) + "\r\nSCR > " + name + ".SCR";
    }
    // Runs the batch in one DOSBox session, with floppies as drives A: and
    // B: if given.  false when DOSBox did not end within the time bound.
    bool dosbox(const std::vector<std::string> &batch, const std::vector<std::string> &floppies = {})
    {
        std::string bat = "@ECHO OFF\r\n";
        for (const std::string &line : batch)
            if (!line.empty())
                bat += line + "\r\n";
        bat += "EXIT\r\n";
        write_file(c("RUN.BAT"), bat);
        write_file(root_ + "/dosbox.conf", "[sdl]\nusescancodes=false\n[mixer]\nnosound=true\n"
                                           "[speaker]\npcspeaker=false\ntandy=off\n"
                                           "[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
                                           "[midi]\nmpu401=none\n[cpu]\ncycles=max\n");
        std::string cmd = "cd '" + root_ + "' && HOME='" + root_ +
                          "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf "
                          "dosbox.conf -c \"mount c " + c_ + "\"";
        for (size_t i = 0; i < floppies.size() && i < 2; i++)
            cmd += " -c \"imgmount " + std::string(1, (char)('a' + i)) + " " + floppies[i] +
                   " -t floppy\"";
        cmd += " -c c: -c RUN.BAT >dosbox.log 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    int status(const std::string &name) const
    {
        std::string s = read_file(c(name + ".ST"));
        return s.rfind("S1", 0) == 0 ? 1 : s.rfind("S0", 0) == 0 ? 0 : -1;
    }
    std::string out(const std::string &name) const { return read_file(c(name + ".OUT")); }
    std::string screen(const std::string &name) const { return read_file(c(name + ".SCR")); }

    // The deepest tree the search enters: from the current directory (an
    // empty -p), D\D\...\D, 36 levels and 71 characters, where a line of
    // 77 characters still fits; A.MDX to H.MDX there make eight of them,
    // enough to write the list from that depth.  Its lines.
    std::set<std::string> deepest_tree()
    {
        std::string path, dos;
        for (int i = 0; i < 36; i++) {
            path += std::string(i ? "/" : "") + "D";
            dos += std::string(i ? "\\" : "") + "D";
            dir(path);
        }
        std::set<std::string> lines;
        for (char x = 'A'; x <= 'H'; x++) {
            file(path + "/" + x + ".MDX", 1);
            lines.insert(dos + "\\" + x + ".MDX");
        }
        return lines;
    }

    // A 1.44 MB FAT floppy image with empty files \M\SONG0001.MDX and on
    // (empty files take no room), a list \L.KPL holding old if it is not
    // empty, and one more file that leaves exactly free bytes free.
    std::string nearly_full_floppy(const std::string &name, int songs, long free,
                                   const std::string &old = "")
    {
        std::string img = root_ + "/" + name + ".img", empty = root_ + "/empty",
                    old_list = root_ + "/old", fill = root_ + "/fill";
        write_file(empty, "");
        write_file(old_list, old);
        std::string m = "MTOOLS_SKIP_CHECK=1 ";
        std::string cmd = "mkfs.fat -C '" + img + "' 1440 >/dev/null && " + m + "mmd -i '" + img +
                          "' ::/M";
        for (int i = 1; i <= songs; i++)
            cmd += " && " + m + "mcopy -i '" + img + "' '" + empty + "' ::/M/" + song(i);
        if (!old.empty())
            cmd += " && " + m + "mcopy -i '" + img + "' '" + old_list + "' ::/L.KPL";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::string dir = output_of(m + "mdir -i '" + img + "' ::");
        size_t at = dir.find("bytes free");
        size_t line = dir.rfind('\n', at);
        long now = 0;
        for (size_t i = line == std::string::npos ? 0 : line; i < at; i++)
            if (dir[i] >= '0' && dir[i] <= '9')
                now = now * 10 + (dir[i] - '0');
        EXPECT_GE(now, free) << dir;
        make_file(fill, now - free);
        cmd = m + "mcopy -i '" + img + "' '" + fill + "' ::/FILL";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return img;
    }
    static std::string song(int i)
    {
        char name[24];
        std::snprintf(name, sizeof name, "SONG%04d.MDX", i % 10000);
        return name;
    }
    // A file of a floppy image, as its bytes.
    std::string file_on(const std::string &img, const std::string &name)
    {
        std::string copy = root_ + "/copied";
        std::remove(copy.c_str());
        std::system(("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + img + "' ::/" + name + " '" + copy +
                     "' 2>/dev/null")
                        .c_str());
        return read_file(copy);
    }

    std::string root_, c_;
};

TEST_P(Dos, UsageTextAndStatus)
{
    ASSERT_TRUE(dosbox({setup(), run("U", "/Z"), run("V", "-a BARE"), run("W", "-")}));
    EXPECT_EQ(show_bytes(out("U")), show_bytes(usage_text));
    EXPECT_EQ(status("U"), 1);
    EXPECT_EQ(status("V"), 1);
    EXPECT_EQ(status("W"), 1);
    EXPECT_EQ(out("V"), usage_text);
}

// A start path that cannot be searched, or a -s with no number, ends the
// run before the question: the list typed ahead Y for stays as it was.
TEST_P(Dos, ASlipIsSaidBeforeTheQuestionAndNoListIsTouched)
{
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    file("AFILE.TXT", 3);
    write_file(c("KEPLU.KPL"), "OLD\r\n");
    const struct {
        const char *name;
        const char *args;
        std::string out, screen;
    } cases[] = {
        {"P1", "-pC:\\NOSUCH", "", "Error: C:\\NOSUCH: Path not found\r\nCURSOR 1 0\r\n"},
        {"P2", "-pNOSUCH\\DEEPER", "", "Error: NOSUCH\\DEEPER: Path not found\r\nCURSOR 1 0\r\n"},
        {"P3", "-pAFILE.TXT", "", "Error: AFILE.TXT: Path not found\r\nCURSOR 1 0\r\n"},
        {"P4", "-pAFILE.TXT\\", "", "Error: AFILE.TXT\\: Path not found\r\nCURSOR 1 0\r\n"},
        {"S1", "-pMUSIC -sabc", usage_text, "CURSOR 0 0\r\n"},
        {"S2", "-pMUSIC -s", usage_text, "CURSOR 0 0\r\n"},
        {"S3", "-pMUSIC -sk", usage_text, "CURSOR 0 0\r\n"},
        // DOS's own ways stay: a long option is a word like any other.
        {"S4", "--help", usage_text, "CURSOR 0 0\r\n"},
    };
    std::vector<std::string> batch = {setup()};
    for (const auto &k : cases) {
        batch.push_back("KEYS y");
        batch.push_back(run_on_screen(k.name, k.args));
    }
    ASSERT_TRUE(dosbox(batch));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args);
        EXPECT_EQ(status(k.name), 1);
        EXPECT_EQ(show_bytes(out(k.name)), show_bytes(k.out));
        EXPECT_EQ(show_bytes(screen(k.name)), show_bytes(k.screen));
    }
    EXPECT_EQ(read_file(c("KEPLU.KPL")), "OLD\r\n");
}

TEST_P(Dos, SearchesATreeWithItsLimits)
{
    limits_tree want = make_limits_tree(c_, "C:\\MUSIC");

    ASSERT_TRUE(dosbox({setup(), run("ALL", "-pC:\\MUSIC -fALL.KPL"),
                        run("TOP", "/A -pC:\\MUSIC -fTOP.KPL"),
                        run("S0", "-s0 -pC:\\MUSIC -fS0.KPL"), run("S1", "-S1 -pC:\\MUSIC -fS1.KPL"),
                        run("SUB", "-pC:\\MUSIC\\SUB -fSUB.KPL"), "CD MUSIC",
                        run("HERE", "-a -f..\\HERE.KPL", "..\\"), "CD \\"}));
    EXPECT_EQ(lines_of(read_file(c("ALL.KPL"))), want.all);
    EXPECT_EQ(lines_of(read_file(c("TOP.KPL"))), want.top);
    EXPECT_EQ(lines_of(read_file(c("S0.KPL"))), want.empty);
    EXPECT_EQ(lines_of(read_file(c("S1.KPL"))), want.within_1k);
    EXPECT_EQ(lines_of(read_file(c("HERE.KPL"))), want.top); // the current directory, C:\MUSIC
    for (const char *name : {"ALL", "TOP", "S0", "S1", "SUB", "MUSIC/HERE"})
        EXPECT_EQ(status(name), 0) << name;
    // The whole console of one search, byte for byte.
    EXPECT_EQ(read_file(c("SUB.KPL")), "C:\\MUSIC\\SUB\\IN.MDX\r\n");
    EXPECT_EQ(show_bytes(out("SUB")), show_bytes(press_any_key + status_line("C:\\MUSIC\\SUB") +
                                                 blanks + total_text + "1\r\n"));
}

TEST_P(Dos, AttributesOnAFloppyDecideTheDescent)
{
    if (!have_program("mkfs.fat") || !have_program("mcopy"))
        GTEST_SKIP() << "dosfstools and mtools are needed for a FAT image";
    std::string img = root_ + "/floppy.img", song = root_ + "/song";
    write_file(song, "m");
    std::string m = "MTOOLS_SKIP_CHECK=1 ";
    std::string cmd = "mkfs.fat -C '" + img + "' 1440 >/dev/null";
    for (const char *d : {"PLAIN", "HID", "SYS", "RO", "ARC"})
        cmd += " && " + m + "mmd -i '" + img + "' ::/" + d + " && " + m + "mcopy -i '" + img +
               "' '" + song + "' ::/" + d + "/IN.MDX";
    for (const char *f : {"HIDDEN.MDX", "SYSTEM.MDX", "RDONLY.MDX"})
        cmd += " && " + m + "mcopy -i '" + img + "' '" + song + "' ::/" + f;
    cmd += " && " + m + "mattrib -i '" + img + "' +h ::/HID ::/HIDDEN.MDX";
    cmd += " && " + m + "mattrib -i '" + img + "' +s ::/SYS ::/SYSTEM.MDX";
    cmd += " && " + m + "mattrib -i '" + img + "' +r ::/RO ::/RDONLY.MDX";
    cmd += " && " + m + "mattrib -i '" + img + "' +a ::/ARC";
    cmd += " && " + m + "mattrib -i '" + img + "' -a ::/PLAIN";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    ASSERT_TRUE(dosbox({setup(), run("F", "-pA:\\ -fC:\\F.KPL"), run("G", "-pA: -fC:\\G.KPL")},
                       {img}));
    // Only the plain directory is entered; hidden, system and read-only files are listed.
    const std::set<std::string> want = {"A:\\PLAIN\\IN.MDX", "A:\\HIDDEN.MDX", "A:\\SYSTEM.MDX",
                                        "A:\\RDONLY.MDX"};
    EXPECT_EQ(lines_of(read_file(c("F.KPL"))), want);
    EXPECT_EQ(lines_of(read_file(c("G.KPL"))), want); // A: is A:\ .
    EXPECT_EQ(status("F"), 0);
}

TEST_P(Dos, OverwriteQuestionAnswers)
{
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    const std::string line = "C:\\MUSIC\\SONG.MDX\r\n";
    for (const char *list : {"Y.KPL", "A.KPL", "R.KPL", "N.KPL", "P.KPL", "Q.KPL", "B.KPL"})
        write_file(c(list), "OLD\r\n");
    write_file(c("ANSWER.TXT"), "a\r\n");
    write_file(c("BLANK.TXT"), "Y \r\n"); // what DOS pipes of "ECHO Y | KEPLU" (DOSBox's ECHO drops the blank)
    ASSERT_TRUE(dosbox({setup(), "KEYS y", run("Y", "-pC:\\MUSIC -fY.KPL"), "KEYS A",
                        run("A", "-pC:\\MUSIC -fA.KPL"), "KEYS RNEW.KPL^M",
                        run("R", "-pC:\\MUSIC -fR.KPL"), "KEYS n", run_on_screen("N", "-pC:\\MUSIC -fN.KPL"),
                        // Redirected input (what a DOS pipe is): the line end
                        // after the answer belongs to it.
                        "ECHO Y> PIPE.TXT", run_on_screen("P", "-pC:\\MUSIC -fP.KPL", "", " < PIPE.TXT"),
                        run("Q", "-pC:\\MUSIC -fQ.KPL", "", " < ANSWER.TXT"),
                        // "ECHO Y | KEPLU" sends the blank before the bar too.
                        run("B", "-pC:\\MUSIC -fB.KPL", "", " < BLANK.TXT"),
                        "KEYS /C > LEFT.TXT"}));
    EXPECT_EQ(read_file(c("Y.KPL")), line);
    EXPECT_EQ(read_file(c("A.KPL")), "OLD\r\n" + line);
    EXPECT_EQ(read_file(c("R.KPL")), "OLD\r\n");
    EXPECT_EQ(read_file(c("NEW.KPL")), line);
    EXPECT_EQ(read_file(c("N.KPL")), "OLD\r\n");
    EXPECT_EQ(read_file(c("P.KPL")), line); // the whole search ran
    EXPECT_EQ(read_file(c("Q.KPL")), "OLD\r\n" + line);
    EXPECT_EQ(read_file(c("B.KPL")), line);
    EXPECT_EQ(status("Y"), 0);
    EXPECT_EQ(status("R"), 0);
    EXPECT_EQ(status("N"), 1);
    EXPECT_EQ(status("P"), 0);
    const std::string question = "\x93\xaf\x96\xbc\x82\xcc" + file_word + "[N.KPL]";
    EXPECT_EQ(out("N").substr(0, question.size()), question);
    // The key is echoed on the screen, not into the file standard output
    // goes to; and nothing more comes.
    const std::string options = "Y)es N)o A)ppend R)ename:";
    EXPECT_EQ(out("N").substr(out("N").size() - options.size()), options);
    // Standard output goes to a file: the question shows on the screen too.
    EXPECT_EQ(show_bytes(screen("N")),
              show_bytes(overwrite_question("N.KPL") + "n\r\nCURSOR 1 26\r\n"));
    EXPECT_EQ(show_bytes(screen("P")), show_bytes("Y\r\nCURSOR 0 1\r\n")); // a key from a file too
    EXPECT_EQ(show_bytes(read_file(c("LEFT.TXT"))), ""); // no key left behind
}

TEST_P(Dos, AStopKeyDoesNotAnswerTheDeleteQuestionAndTheBufferEndsEmpty)
{
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    // Fifteen keys (all the BIOS buffer holds) stop the search at its first
    // entry; the flush takes them all, so only N, typed two seconds later,
    // answers the question.
    ASSERT_TRUE(dosbox({setup("N"), "KEYS xxxxxxxxxxxxxxx", run_on_screen("D", "-pC:\\MUSIC -fD.KPL"),
                        "KEYS /C > LEFT.TXT"}));
    EXPECT_EQ(status("D"), 0);
    EXPECT_EQ(show_bytes(out("D")),
              show_bytes(press_any_key + status_line("C:\\MUSIC") + blanks + total_text + "0\r\n" +
                         file_word + "[D.KPL" + delete_question_tail));
    // The question on the screen as well, and the answer echoed.
    EXPECT_EQ(show_bytes(screen("D")),
              show_bytes(file_word + "[D.KPL" + delete_question_tail + "N\r\nCURSOR 0 42\r\n"));
    EXPECT_TRUE(exists(c("D.KPL")));
    EXPECT_EQ(show_bytes(read_file(c("LEFT.TXT"))), ""); // no key left behind
}

// Ctrl-C (03h in the key buffer) and Ctrl-Break (the BIOS's 0000h, with
// INT 1Bh called) stop the search as any key does: the lines found are
// kept and the total shown, and the key never answers the delete
// question.  At the overwrite question they are a refusal.  The PC-98's
// buffer has no Ctrl-Break mark: there DOS alone tells the program, through
// INT 23h, and DOSBox does not; so its Ctrl-Break is not tried.
TEST_P(Dos, CtrlCAndCtrlBreakStopTheSearchAndRefuseAtTheQuestion)
{
    std::vector<std::pair<std::string, std::string>> keys = {{"C", "^C"}};
    if (std::string(GetParam().name) != "PC98")
        keys.push_back({"B", "^@"});
    dir("BIG");
    for (int i = 0; i < 400; i++) {
        dir("BIG/D" + std::to_string(i));
        file("BIG/D" + std::to_string(i) + "/S.MDX", 1);
    }
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    for (auto &k : keys) {
        SCOPED_TRACE(k.second);
        const std::string s = k.first + "S", d = k.first + "D", q = k.first + "Q";
        write_file(c(s + ".KPL"), "OLD\r\n");
        write_file(c(q + ".KPL"), "OLD\r\n");
        // In a search appended to the list after A: the key comes a few
        // ticks in.  In a search of one song: the key is there from the
        // start, and only N, typed two seconds later, answers the delete
        // question.  At the question: a refusal.
        ASSERT_TRUE(dosbox({setup(k.second, 4), "KEYS a", run(s, "-pC:\\BIG -f" + s + ".KPL")}));
        ASSERT_TRUE(dosbox({setup("N"), "KEYS " + k.second,
                            run_on_screen(d, "-pC:\\MUSIC -f" + d + ".KPL"), "KEYS /C > LEFT.TXT"}));
        ASSERT_TRUE(dosbox({setup(), "KEYS " + k.second, run(q, "-pC:\\MUSIC -f" + q + ".KPL")}));

        EXPECT_EQ(status(s), 0);
        std::string list = read_file(c(s + ".KPL"));
        ASSERT_EQ(list.substr(0, 5), "OLD\r\n");
        std::vector<std::string> lines = crlf_lines(list.substr(5));
        EXPECT_LT(lines.size(), 400u); // stopped
        EXPECT_TRUE(whole_lines(list));
        const std::string shown = blanks + total_text + std::to_string(lines.size()) + "\r\n";
        ASSERT_GE(out(s).size(), shown.size());
        EXPECT_EQ(show_bytes(out(s).substr(out(s).size() - shown.size())), show_bytes(shown));

        EXPECT_EQ(status(d), 0);
        EXPECT_EQ(show_bytes(out(d)),
                  show_bytes(press_any_key + status_line("C:\\MUSIC") + blanks + total_text +
                             "0\r\n" + file_word + "[" + d + ".KPL" + delete_question_tail));
        // Standard output goes to a file: the question shows on the screen too.
        const std::string asked = file_word + "[" + d + ".KPL" + delete_question_tail + "N";
        EXPECT_EQ(show_bytes(screen(d)),
                  show_bytes(asked + "\r\nCURSOR 0 " + std::to_string(asked.size()) + "\r\n"));
        EXPECT_TRUE(exists(c(d + ".KPL")));
        EXPECT_EQ(show_bytes(read_file(c("LEFT.TXT"))), "");

        EXPECT_EQ(status(q), 1);
        EXPECT_EQ(read_file(c(q + ".KPL")), "OLD\r\n");
        const std::string options = "Y)es N)o A)ppend R)ename:";
        ASSERT_GE(out(q).size(), options.size());
        EXPECT_EQ(out(q).substr(out(q).size() - options.size()), options);
    }
}

TEST_P(Dos, AnEmptyNewListIsDeletedOnY)
{
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    ASSERT_TRUE(dosbox({setup("Y"), run_on_screen("E", "-s-1 -pC:\\MUSIC -fE.KPL")}));
    EXPECT_EQ(status("E"), 0);
    EXPECT_EQ(show_bytes(screen("E")),
              show_bytes(file_word + "[E.KPL" + delete_question_tail + "Y\r\nCURSOR 0 42\r\n"));
    const std::string tail = delete_question_tail + "\r\nE.KPL" + deleted_tail;
    ASSERT_GE(out("E").size(), tail.size());
    EXPECT_EQ(show_bytes(out("E").substr(out("E").size() - tail.size())), show_bytes(tail));
    EXPECT_FALSE(exists(c("E.KPL")));
}

TEST_P(Dos, ADirectoryNamedHyoIsNotTakenForItsParent)
{
    // DOSBox splits paths at every 5Ch byte, so it cannot enter 表 itself:
    // it reads C:\<95h> instead.  Taking the trail byte for a separator, the
    // program would ask for C:\表*.*, find C:\<95h>\X.MDX there and write
    // paths that do not exist, such as C:\表X.MDX.  Asking for C:\表\*.*,
    // it finds no such directory, and says so before any list is made.
    mkdir(c(hyo).c_str(), 0755);
    dir("\x95");
    file("\x95/X.MDX", 1);
    ASSERT_TRUE(dosbox({setup("N"), run_on_screen("H", "-pC:\\" + hyo + " -fH.KPL")}));
    EXPECT_EQ(status("H"), 1);
    EXPECT_EQ(show_bytes(screen("H")),
              show_bytes("Error: C:\\" + hyo + ": Path not found\r\nCURSOR 1 0\r\n"));
    EXPECT_FALSE(exists(c("H.KPL")));
}

// Memory as a resident program leaves it: a free block of exactly what the
// program needs, one paragraph less, and the least DOSBox starts a .COM in.
// Before and after each run MCB.COM lists the chain of memory blocks and
// checks the memory right above the free block, which a program that
// overruns its block would write.
TEST_P(Dos, ChecksItsMemoryAndKeepsToItsBlock)
{
    const long need = map_value(GetParam().map, "__memory_paragraphs");
    ASSERT_GT(need, 0) << GetParam().map;
    const long least = ((long)read_file(GetParam().source).size() + 16) / 16 + 0x20;
    const std::set<std::string> deepest = deepest_tree();
    const struct {
        const char *what;
        long paragraphs;
        bool enough;
    } cases[] = {
        {"exactly what it needs", need, true},
        {"a paragraph less", need - 1, false},
        {"the least DOSBox runs it in", least, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].what);
        const std::string n = std::to_string(i), list = "L" + n + ".KPL", run_name = "R" + n;
        ASSERT_TRUE(dosbox({setup(), "MCB /E" + std::to_string(cases[i].paragraphs),
                            command("B" + n, "MCB"), run_on_screen(run_name, "-p -f" + list),
                            command("A" + n, "MCB")}));
        // The helper took the memory as asked, and every block is as it was.
        EXPECT_NE(out("B" + n).find("pattern whole"), std::string::npos) << out("B" + n);
        EXPECT_EQ(status("B" + n), 0);
        EXPECT_EQ(out("A" + n), out("B" + n));
        EXPECT_EQ(status("A" + n), 0) << out("A" + n);
        if (cases[i].enough) {
            EXPECT_EQ(status(run_name), 0);
            EXPECT_EQ(lines_of(read_file(c(list))), deepest);
            EXPECT_EQ(show_bytes(screen(run_name)), show_bytes("CURSOR 0 0\r\n"));
        } else {
            EXPECT_EQ(status(run_name), 1);
            EXPECT_EQ(show_bytes(out(run_name)), "");
            EXPECT_EQ(show_bytes(screen(run_name)),
                      show_bytes("Error: Not enough memory\r\nCURSOR 1 0\r\n"));
            EXPECT_FALSE(exists(c(list)));
        }
    }
}

// The list on a floppy that fills up: only whole lines, the error, status 1.
// A line A:\M\SONG0001.MDX with its CR LF is 19 bytes; the floppy's
// clusters are 512 bytes, and a list can fill what is left of its last one.
TEST_P(Dos, AFullFloppyGetsWholeLinesAndTheRunFails)
{
    if (!have_program("mkfs.fat") || !have_program("mcopy"))
        GTEST_SKIP() << "dosfstools and mtools are needed for a FAT image";
    std::vector<std::string> lines;
    for (int i = 1; i <= 60; i++)
        lines.push_back("\\M\\" + song(i) + "\r\n");
    // The first n lines, on drive.
    auto first = [&](int n, char drive) {
        std::string text;
        for (int i = 0; i < n; i++)
            text += std::string(1, drive) + ":" + lines[i];
        return text;
    };
    const std::string old = "A:\\OLD.MDX\r\n"; // 13 bytes: 499 left in its cluster
    const struct {
        const char *what;
        int songs;
        long free;
        std::string old;
        int lines; // new lines in the list
        bool fits;
    } cases[] = {
        {"1,024 bytes free take 53 lines", 60, 1024, "", 53, false},
        {"nothing free takes no line", 60, 0, "", 0, false},
        {"nothing free: ten lines fit the old list's cluster", 10, 0, old, 10, true},
        {"nothing free: 26 lines fill the old list's cluster", 60, 0, old, 26, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i += 2) {
        std::vector<std::string> images;
        std::vector<std::string> batch = {setup()};
        for (size_t k = i; k < i + 2; k++) {
            const std::string n = std::to_string(k);
            images.push_back(nearly_full_floppy("F" + n, cases[k].songs, cases[k].free, cases[k].old));
            const std::string drive(1, (char)('A' + k - i));
            if (!cases[k].old.empty())
                batch.push_back("KEYS a");
            batch.push_back(run_on_screen("F" + n, "-p" + drive + ":\\M -f" + drive + ":\\L.KPL"));
        }
        ASSERT_TRUE(dosbox(batch, images));
        for (size_t k = i; k < i + 2; k++) {
            SCOPED_TRACE(cases[k].what);
            const std::string n = std::to_string(k);
            const char drive = (char)('A' + k - i);
            std::string want = cases[k].old + first(cases[k].lines, drive);
            EXPECT_EQ(show_bytes(file_on(images[k - i], "L.KPL")), show_bytes(want));
            if (cases[k].fits) {
                EXPECT_EQ(status("F" + n), 0);
                EXPECT_NE(out("F" + n).find(total_text + std::to_string(cases[k].lines) + "\r\n"),
                          std::string::npos);
            } else {
                EXPECT_EQ(status("F" + n), 1);
                EXPECT_EQ(out("F" + n).find(total_text), std::string::npos); // no total
                // Output goes to a file: the question and its answer show on the screen.
                const std::string list = std::string(1, drive) + ":\\L.KPL";
                const bool asked = !cases[k].old.empty();
                EXPECT_EQ(show_bytes(screen("F" + n)),
                          show_bytes((asked ? overwrite_question(list) + "a" : "") + "Error: " +
                                     list + ": No space left on device\r\n" +
                                     (asked ? "CURSOR 2 0\r\n" : "CURSOR 1 0\r\n")));
            }
        }
    }
}

// A failure the list file meets, made by FAIL.COM: its words where DOS has
// them, its number where not (83: a critical error answered with Fail).
TEST_P(Dos, AFailureIsReportedInWordsOrByItsNumber)
{
    dir("MUSIC");
    file("MUSIC/SONG.MDX", 5);
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {83, "DOS error 83"},
        {1, "DOS error 1"},
        {5, "Permission denied"},
        {39, "No space left on device"},
    };
    std::vector<std::string> batch = {setup()};
    for (const auto &k : cases) {
        const std::string n = std::to_string(k.code);
        batch.push_back("FAIL 3C " + n); // the create of the new list
        batch.push_back(run_on_screen("E" + n, "-pC:\\MUSIC -fE" + n + ".KPL"));
    }
    ASSERT_TRUE(dosbox(batch));
    for (const auto &k : cases) {
        const std::string n = std::to_string(k.code);
        SCOPED_TRACE(k.text);
        EXPECT_EQ(status("E" + n), 1);
        EXPECT_EQ(show_bytes(out("E" + n)), "");
        EXPECT_EQ(show_bytes(screen("E" + n)),
                  show_bytes("Error: E" + n + ".KPL: " + std::string(k.text) + "\r\nCURSOR 1 0\r\n"));
        EXPECT_FALSE(exists(c("E" + n + ".KPL")));
    }
}

// The deepest byte PROBE.COM saw the stack reach, from its last line
// ("STACK n"); -1 when there is none.
long stack_depth(const std::string &console)
{
    size_t at = console.rfind("\r\nSTACK ");
    return at == std::string::npos ? -1 : std::atol(console.c_str() + at + 8);
}

class DosStack : public Dos {};

// PROBE.COM is KEPLUAT.COM behind a probe of its stack's depth.  The
// deepest search, writing its list from the deepest level, and failing
// there on a full floppy, stays within the stack measured for it
// (STACK_SEARCH in the link map; the margin above it is for others).
TEST_P(DosStack, TheDeepestSearchStaysWithinItsStack)
{
    if (!have_program("mkfs.fat") || !have_program("mcopy"))
        GTEST_SKIP() << "dosfstools and mtools are needed for a FAT image";
    const long measured = map_value(KEPLU_AT_MAP, "STACK_SEARCH");
    ASSERT_GT(measured, 0);
    const std::set<std::string> deepest = deepest_tree();
    const std::string full = nearly_full_floppy("FULL", 0, 0);
    ASSERT_TRUE(dosbox({run("W", "-p -fW.KPL"), run("F", "-p -fA:\\F.KPL")}, {full}));
    EXPECT_EQ(lines_of(read_file(c("W.KPL"))), deepest);
    EXPECT_EQ(status("W"), 0);
    EXPECT_EQ(status("F"), 1);
    for (const char *name : {"W", "F"}) {
        long depth = stack_depth(out(name));
        // 37 levels, each with its two path buffers and its search record.
        EXPECT_GE(depth, 37 * (2 * 80 + 43)) << name;
        EXPECT_LE(depth, measured) << name;
        std::cout << "stack of the deepest search (" << name << "): " << depth << " bytes\n";
    }
}

// The instructions of a disassembly (objdump, 16-bit) that an 8086 does
// not have: objdump decodes later CPUs' instructions in its 16-bit mode
// too, so the opcodes are looked at.  Each comes back as its line.
std::vector<std::string> non_8086(const std::string &disassembly)
{
    std::vector<std::string> found;
    std::istringstream in(disassembly);
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find(":\t");
        if (colon == std::string::npos || line.find_first_not_of(" 0123456789abcdef") != colon)
            continue;
        size_t tab = line.find('\t', colon + 2);
        if (tab == std::string::npos)
            continue; // the rest of a long instruction's bytes
        std::istringstream bytes(line.substr(colon + 2, tab - colon - 2));
        std::vector<int> code;
        for (std::string b; bytes >> b;)
            code.push_back(std::stoi(b, nullptr, 16));
        size_t i = 0;
        // The 8086's prefixes: segments, lock and repeat.
        while (i < code.size() && (code[i] == 0x26 || code[i] == 0x2E || code[i] == 0x36 ||
                                   code[i] == 0x3E || code[i] == 0xF0 || code[i] == 0xF2 ||
                                   code[i] == 0xF3))
            i++;
        int op = i < code.size() ? code[i] : -1;
        int reg = i + 1 < code.size() ? code[i + 1] >> 3 & 7 : 0;
        bool later = op == -1 || op == 0x0F ||             // 286 and later: two-byte opcodes
                     (op >= 0x60 && op <= 0x6F) ||         // 186: pusha, push imm, imul...;
                                                           // 386: FS, GS, operand and address size
                     op == 0xC0 || op == 0xC1 ||           // 186: shifts by an immediate
                     op == 0xC8 || op == 0xC9 ||           // 186: enter, leave
                     op == 0xD6 || op == 0xF1 ||           // no 8086 instruction
                     ((op == 0x8C || op == 0x8E) && reg > 3) || // FS and GS
                     line.find("(bad)") != std::string::npos;
        if (later)
            found.push_back(line);
    }
    return found;
}

// The start-up up to its CPU check runs on an 8086, so that an 8086, a V30
// or a 286 hears why the program cannot run: no emulator here is older
// than a 386, so the code is looked at instead.  The check is shown to
// find later instructions first.
TEST(DosStartUp, TheCodeUpToTheCpuCheckIs8086Code)
{
    if (!have_program(DOS_OBJDUMP))
        GTEST_SKIP() << DOS_OBJDUMP << " is needed (Debian package binutils)";
    TempDir tmp;
    const std::string objdump = std::string(DOS_OBJDUMP) + " -m i8086 ";
    // Assembled here, each of these is found, and nothing of the 8086 is.
    const std::vector<std::string> later = {
        "movzwl %sp, %esp", "shl $4, %ax",      "push $1",       "pusha",
        "movl $1, %eax",    "movw %fs, %ax",    "leave",         "imul $3, %ax, %ax",
        "movw %ax, %gs",    "addr32 movw (%eax), %ax"};
    std::string source = ".code16\n";
    for (const std::string &instruction : later)
        source += instruction + "\n";
    source += ".arch i8086\npushf\npopf\nmovw %cs, %ax\nmovw 2, %bx\nshlw %cl, %bx\n"
              "cmpw $0x547, %bx\nint $0x21\nmovb $0x40, %ah\nrep stosb\njb .\n";
    write_file(tmp / "later.S", source);
    ASSERT_EQ(std::system((std::string(DOS_CXX) + " -m16 -c '" + (tmp / "later.S") + "' -o '" +
                           (tmp / "later.o") + "'")
                              .c_str()),
              0);
    std::vector<std::string> found = non_8086(output_of(objdump + "-d '" + (tmp / "later.o") + "'"));
    EXPECT_EQ(found.size(), later.size()) << ::testing::PrintToString(found);

    for (const machine &m : {machine{"PC98", "", KEPLU_PC98_COM, KEPLU_PC98_MAP, ""},
                             machine{"IBMPC", "", KEPLU_AT_COM, KEPLU_AT_MAP, ""}}) {
        SCOPED_TRACE(m.name);
        long end = map_value(m.map, "start_texts"); // the 8086 part's end
        ASSERT_GT(end, 0x100);
        std::string code = output_of(objdump + "-D -b binary --adjust-vma=0x100 --start-address=0x100 "
                                               "--stop-address=" + std::to_string(end) + " '" +
                                     m.source + "'");
        EXPECT_EQ(non_8086(code), std::vector<std::string>{});
        // It is the start-up: the block's size, the flags test, the message.
        for (const char *part : {"mov    0x2,%bx", "pushf", "popf", "int    $0x21"})
            EXPECT_NE(code.find(part), std::string::npos) << part << "\n" << code;
    }
}

const machine machines[] = {
    {"PC98", "KEPLU.COM", KEPLU_PC98_COM, KEPLU_PC98_MAP, "/B"},
    {"IBMPC", "KEPLUAT.COM", KEPLU_AT_COM, KEPLU_AT_MAP, ""},
};
INSTANTIATE_TEST_SUITE_P(Both, Dos, ::testing::ValuesIn(machines),
                         [](const ::testing::TestParamInfo<machine> &i) { return i.param.name; });

INSTANTIATE_TEST_SUITE_P(Probe, DosStack,
                         ::testing::Values(machine{"IBMPC", "PROBE.COM", PROBE_COM, KEPLU_AT_MAP, ""}),
                         [](const ::testing::TestParamInfo<machine> &i) { return i.param.name; });

} // namespace
