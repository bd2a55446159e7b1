// The DOS programs on the machines they are for, in DOSBox-X built for
// WebAssembly (the npm package "emulators", run under node by
// tests/pc98/dosbox.js): KEPLU.COM on an emulated PC-9801 (machine=pc98),
// KEPLUAT.COM on an IBM PC, and both on 8086, 80186, 286 and 386 cores.
// Keys come from the emulator's keyboard, so the BIOS queues them; the
// screen is read back by test helpers of our own (TVRAM.COM: the PC-98's
// text VRAM; SCR.COM: the IBM text screen), the errorlevel by the batch.
// Without node or the package every test is skipped, saying why.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "show_bytes.h"

namespace {

bool have_program(const std::string &name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A string for JSON: every byte outside printable ASCII as \u00XX, which the
// harness writes back as that byte (Shift-JIS in a batch line stays bytes).
std::string json(const std::string &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + (char)c;
        else if (c >= 0x20 && c < 0x7F)
            out += (char)c;
        else
            out += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    }
    return out + "\"";
}

std::string json(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (const std::string &item : items)
        out += (out.size() > 1 ? "," : "") + json(item);
    return out + "]";
}

// Shift-JIS (code page 932) to UTF-8, for screens compared with the texts
// as the source spells them.
std::string utf8_of(const std::string &sjis)
{
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == (iconv_t)-1)
        return sjis;
    std::string in = sjis, out(sjis.size() * 3 + 4, '\0');
    char *ip = &in[0], *op = &out[0];
    size_t il = in.size(), ol = out.size();
    while (il > 0 && iconv(cd, &ip, &il, &op, &ol) == (size_t)-1) {
        *op++ = '?'; // a byte that is no character here: a split one
        ol--;
        ip++;
        il--;
    }
    iconv_close(cd);
    out.resize(out.size() - ol);
    return out;
}

// The text rows TVRAM.COM wrote (one line of 80 hex words a row), in
// Shift-JIS, blanks at the ends of rows dropped, empty rows at the end too.
std::vector<std::string> pc98_rows(const std::string &dump)
{
    std::vector<std::string> rows;
    for (const std::string &line : crlf_lines(dump)) {
        std::string row;
        for (size_t i = 0; i + 4 <= line.size(); i += 4) {
            unsigned word = (unsigned)std::stoul(line.substr(i, 4), nullptr, 16);
            unsigned low = word & 0xFF, high = word >> 8;
            if (high == 0) {
                row += (char)(low ? low : ' ');
                continue;
            }
            // The right half holds the same code (DOSBox-X), or with bit 7
            // of its low byte set (the PC-98's own VRAM).
            if (i + 8 <= line.size()) {
                unsigned next = (unsigned)std::stoul(line.substr(i + 4, 4), nullptr, 16);
                if (next == word || next == (word | 0x80))
                    i += 4;
            }
            // JIS row and cell to Shift-JIS.
            unsigned j1 = low + 0x20, j2 = high;
            unsigned s1 = (j1 + 1) / 2 + (j1 <= 0x5E ? 0x70 : 0xB0);
            unsigned s2 = j1 & 1 ? j2 + (j2 >= 0x60 ? 0x20 : 0x1F) : j2 + 0x7E;
            row += (char)s1;
            row += (char)s2;
        }
        rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

// The rows SCR.COM wrote, without its CURSOR line.
std::vector<std::string> ibm_rows(const std::string &dump)
{
    std::vector<std::string> rows = crlf_lines(dump);
    if (!rows.empty() && rows.back().rfind("CURSOR ", 0) == 0)
        rows.pop_back();
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

std::set<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines = crlf_lines(text);
    return {lines.begin(), lines.end()};
}

// One key step of a session: once the last row with text ends with after
// (a regular expression on the screen's ASCII, other cells as '?'), send
// is typed.
struct key_step {
    std::string after, send;
};

const std::string session_end = "keplu-session-end"; // shown by tests/pc98/dosbox.js
const std::string cpu_error = "Error: A 386 or later is needed";
const std::string total_text = "検索ファイル総数:";
const std::string press_any_key = "何かキーを押すと中断します";

} // namespace

// Drive C: is a temporary folder holding the programs and the helpers.
class DosMachine : public ::testing::Test {
public:
    DosMachine(bool pc98) : pc98_(pc98), program_(pc98 ? "KEPLU" : "KEPLUAT") {}

    void SetUp() override
    {
        if (!have_program("node"))
            GTEST_SKIP() << "node is not installed (Debian: nodejs): the emulated machines cannot run";
        if (!exists(PC98_HARNESS_DIR "/node_modules/emulators/package.json"))
            GTEST_SKIP() << "the npm package emulators is not installed: run npm ci in tests/pc98";
        for (const char *helper : {KEPLU_PC98_COM, KEPLU_AT_COM, TVRAM_COM, SCR_COM, KEYQ_COM}) {
            std::string name = helper;
            write_file(c(name.substr(name.rfind('/') + 1)), read_file(helper));
        }
    }

    std::string c(const std::string &name) const { return drive_ / name; }

    // Runs commands (and the key steps) in one session; false with the
    // harness's words in failure_ when it did not run to its end.
    bool session(const std::vector<std::string> &commands, const std::vector<key_step> &keys = {},
                 const std::vector<std::string> &config = {}, const std::string &emulator = "dosbox-x",
                 int timeout = 60)
    {
        std::vector<std::string> conf = {"[dosbox]", pc98_ ? "machine=pc98" : "machine=svga_s3"};
        conf.insert(conf.end(), config.begin(), config.end());
        if (emulator != "dosbox-x")
            conf = config;
        std::string session = "{\"emulator\":" + json(emulator) + ",\"folder\":" + json(drive_.path()) +
                           ",\"timeout\":" + std::to_string(timeout) +
                           ",\"screen\":" + json(end_screen_) + ",\"config\":" + json(conf) +
                           ",\"commands\":" + json(commands) + ",\"keys\":[";
        for (size_t i = 0; i < keys.size(); i++)
            session += std::string(i ? "," : "") + "{\"after\":" + json(keys[i].after) +
                    ",\"send\":" + json(keys[i].send) + "}";
        session += "]}";
        write_file(session_dir_.path() + "/session.json", session);
        std::string command = "node '" PC98_HARNESS_DIR "/dosbox.js' '" + session_dir_.path() +
                              "/session.json' 2>&1";
        FILE *p = popen(command.c_str(), "r");
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        int status = pclose(p);
        failure_ = out;
        return status == 0;
    }

    // The program with args, its errorlevel into NAME.EL: through a
    // variable, each IF over the last ("IF ERRORLEVEL n ECHO n>FILE" leaves
    // FILE empty in DOSBox-X, the ECHO goes to the screen).
    std::string run(const std::string &name, const std::string &args, const std::string &program = "",
                    const std::string &redirect = "") const
    {
        return (program.empty() ? program_ : program) + " " + args + redirect +
               "\r\nSET EL=0\r\nIF ERRORLEVEL 1 SET EL=1\r\nIF ERRORLEVEL 2 SET EL=2\r\nECHO %EL%>" +
               name + ".EL";
    }

    int status(const std::string &name) const
    {
        std::string text = read_file(c(name + ".EL"));
        return text.empty() ? -1 : std::atoi(text.c_str());
    }

    // The command that writes the screen to NAME.SCR, and the rows it wrote,
    // in UTF-8.
    std::string save_screen(const std::string &name) const
    {
        return std::string(pc98_ ? "TVRAM" : "SCR") + " >" + name + ".SCR";
    }
    std::vector<std::string> screen(const std::string &name) const
    {
        std::string dump = read_file(c(name + ".SCR"));
        std::vector<std::string> rows = pc98_ ? pc98_rows(dump) : ibm_rows(dump);
        if (pc98_ && !rows.empty())
            rows.pop_back(); // the row of function key labels
        while (!rows.empty() && rows.back().empty())
            rows.pop_back();
        for (std::string &row : rows)
            row = utf8_of(row);
        return rows;
    }

    // The keys the BIOS holds: "KEYQ P" or "KEYQ I", n to wait for n.
    std::string keyq(const std::string &n = "") const
    {
        return std::string("KEYQ ") + (pc98_ ? "P" : "I") + (n.empty() ? "" : " " + n);
    }

    void dir(const std::string &name) const { mkdir(c(name).c_str(), 0755); }
    void file(const std::string &name, long long size) const { make_file(c(name), size); }

    // The text screen as the session leaves it, as the harness reads it
    // (ASCII only): the rows above the PC-98's function key labels, blanks
    // at their ends and empty rows at the end dropped.
    std::vector<std::string> end_screen() const
    {
        std::vector<std::string> rows = crlf_lines(read_file(c(end_screen_)));
        rows.resize(std::min<size_t>(rows.size(), 24));
        for (size_t i = 0; i < rows.size(); i++)
            if (rows[i] == session_end)
                rows.resize(i); // the harness's own mark, and the prompt
        while (!rows.empty() && rows.back().empty())
            rows.pop_back();
        return rows;
    }

    bool pc98_;
    std::string program_;
    std::string end_screen_ = "END.SCR";
    std::string failure_;
    TempDir drive_, session_dir_;
};

class Pc98Machine : public DosMachine {
protected:
    Pc98Machine() : DosMachine(true) {}
};

class IbmMachine : public DosMachine {
protected:
    IbmMachine() : DosMachine(false) {}
};

// One case for both machines: Pc98Machine.name and IbmMachine.name.
#define BOTH_MACHINES(name)                                                                        \
    static void name##_case(DosMachine &m);                                                        \
    TEST_F(Pc98Machine, name) { name##_case(*this); }                                              \
    TEST_F(IbmMachine, name) { name##_case(*this); }                                               \
    static void name##_case(DosMachine &m)

#define SESSION(...) ASSERT_TRUE(m.session(__VA_ARGS__)) << m.failure_

BOTH_MACHINES(SearchesATreeWithItsLimits)
{
    m.dir("MUSIC");
    m.file("MUSIC/AT.MDX", 65536);
    m.file("MUSIC/OVER.MDX", 65537);
    m.file("MUSIC/SMALL.MDX", 1024);
    m.file("MUSIC/EMPTY.MDX", 0);
    m.file("MUSIC/SONG.TXT", 10);
    m.dir("MUSIC/SUB");
    m.file("MUSIC/SUB/IN.MDX", 10);
    // C:\MUSIC\DEEP\DDDDDDDD (six times): 67 characters; lines of 77 and 78.
    std::string deep = "MUSIC/DEEP", deep_dos = "C:\\MUSIC\\DEEP";
    m.dir(deep);
    for (int i = 0; i < 6; i++) {
        m.dir(deep += "/DDDDDDDD");
        deep_dos += "\\DDDDDDDD";
    }
    m.file(deep + "/ABCDE.MDX", 1);
    m.file(deep + "/ABCDEF.MDX", 1);
    SESSION({m.run("ALL", "-pC:\\MUSIC -fALL.KPL"), m.run("TOP", "-a -pC:\\MUSIC -fTOP.KPL"),
             m.run("S0", "-s0 -pC:\\MUSIC -fS0.KPL"), m.run("S1", "/S1 -pC:\\MUSIC -fS1.KPL")});
    const std::set<std::string> top = {"C:\\MUSIC\\AT.MDX", "C:\\MUSIC\\SMALL.MDX",
                                       "C:\\MUSIC\\EMPTY.MDX"};
    std::set<std::string> all = top;
    all.insert("C:\\MUSIC\\SUB\\IN.MDX");
    all.insert(deep_dos + "\\ABCDE.MDX"); // 77 characters: listed; 78: not
    std::set<std::string> within_1k = all;
    within_1k.erase("C:\\MUSIC\\AT.MDX");
    EXPECT_EQ(lines_of(read_file(m.c("ALL.KPL"))), all);
    EXPECT_EQ(lines_of(read_file(m.c("TOP.KPL"))), top);
    EXPECT_EQ(show_bytes(read_file(m.c("S0.KPL"))), show_bytes("C:\\MUSIC\\EMPTY.MDX\r\n"));
    EXPECT_EQ(lines_of(read_file(m.c("S1.KPL"))), within_1k);
    for (const char *name : {"ALL", "TOP", "S0", "S1"})
        EXPECT_EQ(m.status(name), 0) << name;
}

// Output to a file: the status lines and the total as bytes, in Shift-JIS.
BOTH_MACHINES(RedirectedOutputKeepsItsBytes)
{
    m.dir("MUSIC");
    m.dir("MUSIC/SUB");
    m.file("MUSIC/SUB/IN.MDX", 10);
    SESSION({m.run("R", "-pC:\\MUSIC\\SUB -fR.KPL", "", " >R.OUT")});
    EXPECT_EQ(m.status("R"), 0);
    EXPECT_EQ(show_bytes(read_file(m.c("R.KPL"))), show_bytes("C:\\MUSIC\\SUB\\IN.MDX\r\n"));
    const std::string blanks(79, ' ');
    // "\n何かキーを押すと中断します\n", the status line, the total: in Shift-JIS.
    const std::string expected =
        "\r\n\x89\xbd\x82\xa9\x83\x4c\x81\x5b\x82\xf0\x89\x9f\x82\xb7\x82\xc6\x92\x86\x92\x66\x82"
        "\xb5\x82\xdc\x82\xb7\r\n" +
        blanks + "\r\x8c\x9f\x8d\xf5\x92\x86\x81\x63" "C:\\MUSIC\\SUB\r" + blanks +
        "\x8c\x9f\x8d\xf5\x83\x74\x83\x40\x83\x43\x83\x8b\x91\x8d\x90\x94:1\r\n";
    EXPECT_EQ(show_bytes(read_file(m.c("R.OUT"))), show_bytes(expected));
}

// Each answer at the overwrite question and the rename prompt, typed on the
// keyboard when the question shows.
BOTH_MACHINES(OverwriteQuestionAnswers)
{
    m.dir("MUSIC");
    m.file("MUSIC/SONG.MDX", 5);
    const std::string line = "C:\\MUSIC\\SONG.MDX\r\n";
    for (const char *list : {"Y.KPL", "A.KPL", "R.KPL", "N.KPL"})
        write_file(m.c(list), "OLD\r\n");
    const std::string question = "R\\)ename:", name_prompt = "\\?:";
    SESSION({m.run("Y", "-pC:\\MUSIC -fY.KPL"), m.run("A", "-pC:\\MUSIC -fA.KPL"),
             m.run("R", "-pC:\\MUSIC -fR.KPL"), m.run("N", "-pC:\\MUSIC -fN.KPL"), m.keyq() + " >LEFT.TXT"},
            {{question, "Y"}, {question, "A"}, {question, "R"}, {name_prompt, "NEW.KPL\r"}, {question, "N"}});
    EXPECT_EQ(show_bytes(read_file(m.c("Y.KPL"))), show_bytes(line));
    EXPECT_EQ(show_bytes(read_file(m.c("A.KPL"))), show_bytes("OLD\r\n" + line));
    EXPECT_EQ(show_bytes(read_file(m.c("R.KPL"))), show_bytes("OLD\r\n"));
    EXPECT_EQ(show_bytes(read_file(m.c("NEW.KPL"))), show_bytes(line));
    EXPECT_EQ(show_bytes(read_file(m.c("N.KPL"))), show_bytes("OLD\r\n"));
    EXPECT_EQ(m.status("Y"), 0);
    EXPECT_EQ(m.status("A"), 0);
    EXPECT_EQ(m.status("R"), 0);
    EXPECT_EQ(m.status("N"), 1);
    EXPECT_EQ(read_file(m.c("LEFT.TXT")), "0\r\n"); // no key left behind
}

// The delete offer after an empty new list: Y deletes it, N keeps it.
BOTH_MACHINES(TheDeleteOfferAnswers)
{
    m.dir("MUSIC");
    m.file("MUSIC/SONG.MDX", 5);
    const std::string offer = "N\\)o:";
    SESSION({m.run("Y", "-s-1 -pC:\\MUSIC -fY.KPL"), m.run("N", "-s-1 -pC:\\MUSIC -fN.KPL"),
             m.keyq() + " >LEFT.TXT"},
            {{offer, "Y"}, {offer, "N"}});
    EXPECT_FALSE(exists(m.c("Y.KPL")));
    EXPECT_TRUE(exists(m.c("N.KPL")));
    EXPECT_EQ(show_bytes(read_file(m.c("N.KPL"))), "");
    EXPECT_EQ(m.status("Y"), 0);
    EXPECT_EQ(m.status("N"), 0);
    EXPECT_EQ(read_file(m.c("LEFT.TXT")), "0\r\n");
}

// Keys typed before the search starts stop it at its first entry, and the
// flush empties the BIOS buffer through the machine's own BIOS, so none of
// them answers the delete question: only the N typed at the question does.
// One key, and as many as the BIOS buffer holds (15 in DOSBox-X on either
// machine).
BOTH_MACHINES(KeysTypedAheadStopTheSearchAndAreFlushed)
{
    m.dir("MUSIC");
    m.file("MUSIC/A.MDX", 5);
    m.file("MUSIC/B.MDX", 5);
    const std::string full = "15"; // the keys the BIOS buffer holds
    SESSION({m.keyq("1") + " >ONE.TXT", m.run("ONE", "-pC:\\MUSIC -fONE.KPL"), m.keyq() + " >LEFT1.TXT",
             m.keyq(full) + " >FULL.TXT", "CLS", m.run("FULL", "-pC:\\MUSIC -fFULL.KPL"),
             m.save_screen("FULL"), m.keyq() + " >LEFT2.TXT"},
            {{"waiting for 01 keys", "X"},
             {"N\\)o:", "N"},
             {"waiting for " + full + " keys", "QWERTUIOPASDFGH"},
             {"N\\)o:", "N"}});
    EXPECT_EQ(read_file(m.c("ONE.TXT")), "1\r\n");
    EXPECT_EQ(read_file(m.c("FULL.TXT")), full + "\r\n");
    for (const char *name : {"ONE", "FULL"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(m.status(name), 0);
        // Stopped at the first entry: nothing listed, and the list kept.
        EXPECT_TRUE(exists(m.c(std::string(name) + ".KPL")));
        EXPECT_EQ(show_bytes(read_file(m.c(std::string(name) + ".KPL"))), "");
    }
    EXPECT_EQ(read_file(m.c("LEFT1.TXT")), "0\r\n");
    EXPECT_EQ(read_file(m.c("LEFT2.TXT")), "0\r\n");
    // The question took the key typed at it (n: no Shift), echoed.
    std::vector<std::string> rows = m.screen("FULL");
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(), "ファイル[FULL.KPL]を削除しますか？ Y)es N)o:n");
}

// The screen after a search: the start text, the status row wiped by the
// total's blanks, and the total on the next row, its first character
// whole.
BOTH_MACHINES(TheStatusLineAndTheTotalOnTheScreen)
{
    m.dir("MUSIC");
    m.file("MUSIC/A.MDX", 5);
    m.dir("MUSIC/SUB");
    m.file("MUSIC/SUB/B.MDX", 5);
    SESSION({"CLS", m.run("T", "-pC:\\MUSIC -fT.KPL"), m.save_screen("T")});
    EXPECT_EQ(m.status("T"), 0);
    const std::vector<std::string> want = {"", press_any_key, "", total_text + "2"};
    EXPECT_EQ(m.screen("T"), want);
}

// A directory whose name ends in a double-byte character with 5Ch as its
// second byte (表 95h 5Ch, ソ 83h 5Ch): the search enters it and lists its
// files under it, not under its parent.  The host folder's names are
// UTF-8; DOSBox-X shows them to DOS in the PC-98's code page.
TEST_F(Pc98Machine, TrailByte5ChDirectories)
{
    const std::string hyo = "\x95\x5c", so = "\x83\x5c";
    mkdir(c("表").c_str(), 0755);
    mkdir(c("ソ").c_str(), 0755);
    make_file(c("表/X.MDX"), 1);
    make_file(c("ソ/Y.MDX"), 1);
    ASSERT_TRUE(session({"MD MUSIC", run("ALL", "-pC:\\ -fC:\\MUSIC\\ALL.KPL"),
                         run("HYO", "-pC:\\" + hyo + " -fC:\\MUSIC\\HYO.KPL"),
                         run("SO", "-pC:\\" + so + " -fC:\\MUSIC\\SO.KPL")}))
        << failure_;
    EXPECT_EQ(lines_of(read_file(c("MUSIC/ALL.KPL"))),
              (std::set<std::string>{"C:\\" + hyo + "\\X.MDX", "C:\\" + so + "\\Y.MDX"}));
    EXPECT_EQ(show_bytes(read_file(c("MUSIC/HYO.KPL"))), show_bytes("C:\\" + hyo + "\\X.MDX\r\n"));
    EXPECT_EQ(show_bytes(read_file(c("MUSIC/SO.KPL"))), show_bytes("C:\\" + so + "\\Y.MDX\r\n"));
    for (const char *name : {"ALL", "HYO", "SO"})
        EXPECT_EQ(status(name), 0) << name;
}

// ---- The CPU check ------------------------------------------------------

// The copy of a program with its CPU check taken out: the two conditional
// jumps of the start-up that lead to the code showing the error become
// NOPs, so an 8086 or a 286 goes on into the 386 code.  Empty when they
// are not found.
static std::string without_cpu_check(const std::string &com)
{
    size_t text = com.find(cpu_error);
    if (text == std::string::npos)
        return "";
    unsigned address = 0x100 + (unsigned)text; // movw $cpu_text, %dx
    const std::string load = {'\xBA', (char)(address & 0xFF), (char)(address >> 8)};
    size_t target = com.find(load);
    if (target == std::string::npos || target > text)
        return "";
    std::string patched = com;
    int jumps = 0;
    for (size_t i = 0; i + 2 <= target; i++) {
        if ((unsigned char)com[i] == 0x74 && i + 2 + (signed char)com[i + 1] == target) {
            patched[i] = patched[i + 1] = '\x90';
            jumps++;
        }
    }
    return jumps == 2 ? patched : "";
}

// On a CPU older than a 386 the program says so on its error stream (the
// screen), ends with errorlevel 1 and neither creates a list nor touches
// an old one; on a 386 it runs.
static void cpu_case(DosMachine &m, const std::string &cpu, bool refuses, const std::string &program = "")
{
    m.dir("MUSIC");
    m.file("MUSIC/A.MDX", 5);
    write_file(m.c("OLD.KPL"), "OLD\r\n");
    std::vector<key_step> keys;
    if (!refuses)
        keys.push_back({"R\\)ename:", "A"});
    ASSERT_TRUE(m.session({"CLS", m.run("NEW", "-pC:\\MUSIC -fNEW.KPL", program),
                           m.run("OLD", "-pC:\\MUSIC -fOLD.KPL", program)},
                          keys, {"[cpu]", "core=normal", "cputype=" + cpu}, "dosbox-x", 30))
        << m.failure_;
    // Our screen helpers are 386 programs too: the harness reads the screen.
    std::vector<std::string> rows = m.end_screen();
    if (refuses) {
        EXPECT_EQ(rows, (std::vector<std::string>{cpu_error, cpu_error}));
        EXPECT_EQ(m.status("NEW"), 1);
        EXPECT_EQ(m.status("OLD"), 1);
        EXPECT_FALSE(exists(m.c("NEW.KPL")));
        EXPECT_EQ(show_bytes(read_file(m.c("OLD.KPL"))), show_bytes("OLD\r\n"));
    } else {
        EXPECT_EQ(m.status("NEW"), 0);
        EXPECT_EQ(m.status("OLD"), 0);
        EXPECT_EQ(show_bytes(read_file(m.c("NEW.KPL"))), show_bytes("C:\\MUSIC\\A.MDX\r\n"));
        EXPECT_EQ(show_bytes(read_file(m.c("OLD.KPL"))), show_bytes("OLD\r\nC:\\MUSIC\\A.MDX\r\n"));
    }
}

BOTH_MACHINES(RefusesAn8086) { cpu_case(m, "8086", true); }
BOTH_MACHINES(RefusesAn80186) { cpu_case(m, "80186", true); }
BOTH_MACHINES(RefusesA286) { cpu_case(m, "286", true); }
BOTH_MACHINES(RunsOnA386) { cpu_case(m, "386", false); }

// The refusal test catches a program without the check: the patched copy
// on an 8086 is not refused as the test requires (it hangs in code the
// CPU cannot run, or shows something else).
BOTH_MACHINES(TheCpuTestFailsWithoutTheCheck)
{
    std::string patched = without_cpu_check(read_file(m.c(m.program_ + ".COM")));
    ASSERT_FALSE(patched.empty()) << "the start-up's CPU check was not found";
    write_file(m.c("NOCHECK.COM"), patched);
    bool ran = m.session({"CLS", m.run("NEW", "-pC:\\MUSIC -fNEW.KPL", "NOCHECK")}, {},
                         {"[cpu]", "core=normal", "cputype=8086"}, "dosbox-x", 15);
    bool refused = ran && m.status("NEW") == 1 && m.end_screen() == std::vector<std::string>{cpu_error};
    EXPECT_FALSE(refused) << "the patched copy passes the refusal test";
}

// ---- The find-first mask on FAT drives -----------------------------------

// A floppy image: MUSIC in the root with a file and a plain subdirectory,
// and directories and files with each attribute.  The search of A:\MUSIC
// lists that tree alone; the root's search enters only the plain
// directories and lists hidden, system and read-only files.
static bool make_floppy(const std::string &img, const std::string &scratch)
{
    std::string song = scratch + "/song";
    write_file(song, "m");
    const std::string m = "MTOOLS_SKIP_CHECK=1 ", i = " -i '" + img + "' ";
    std::string cmd = "mkfs.fat -C '" + img + "' 1440 >/dev/null";
    for (const char *d : {"MUSIC", "MUSIC/SUB", "HID", "SYS", "RO"})
        cmd += " && " + m + "mmd" + i + "::/" + d;
    for (const char *f : {"MUSIC/A.MDX", "MUSIC/SUB/B.MDX", "HID/IN.MDX", "SYS/IN.MDX", "RO/IN.MDX",
                          "HIDDEN.MDX", "SYSTEM.MDX", "RDONLY.MDX"})
        cmd += " && " + m + "mcopy" + i + "'" + song + "' ::/" + f;
    cmd += " && " + m + "mattrib" + i + "+h ::/HID ::/HIDDEN.MDX";
    cmd += " && " + m + "mattrib" + i + "+s ::/SYS ::/SYSTEM.MDX";
    cmd += " && " + m + "mattrib" + i + "+r ::/RO ::/RDONLY.MDX";
    cmd += " && " + m + "mattrib" + i + "-a ::/MUSIC ::/MUSIC/SUB";
    cmd += " && " + m + "mlabel" + i + "::KEPLUTEST";
    return std::system(cmd.c_str()) == 0;
}

static void fat_case(DosMachine &m, const std::string &emulator)
{
    if (!have_program("mkfs.fat") || !have_program("mcopy"))
        GTEST_SKIP() << "dosfstools and mtools are needed for a FAT image";
    ASSERT_TRUE(make_floppy(m.c("FLOPPY.IMG"), m.session_dir_.path()));
    std::vector<std::string> config;
    if (emulator == "dosbox")
        config = {"[cpu]", "cputype=386"};
    SESSION({"IMGMOUNT A FLOPPY.IMG -t floppy", m.run("M", "-pA:\\MUSIC -fC:\\M.KPL"),
             m.run("R", "-pA:\\ -fC:\\R.KPL")},
            {}, config, emulator);
    EXPECT_EQ(lines_of(read_file(m.c("M.KPL"))),
              (std::set<std::string>{"A:\\MUSIC\\A.MDX", "A:\\MUSIC\\SUB\\B.MDX"}));
    EXPECT_EQ(lines_of(read_file(m.c("R.KPL"))),
              (std::set<std::string>{"A:\\MUSIC\\A.MDX", "A:\\MUSIC\\SUB\\B.MDX", "A:\\HIDDEN.MDX",
                                     "A:\\SYSTEM.MDX", "A:\\RDONLY.MDX"}));
    EXPECT_EQ(m.status("M"), 0);
    EXPECT_EQ(m.status("R"), 0);
}

BOTH_MACHINES(SearchesAFatImage) { fat_case(m, "dosbox-x"); }
// In DOSBox (the package's build of it), which is an IBM PC alone.
TEST_F(IbmMachine, SearchesAFatImageInDosbox) { fat_case(*this, "dosbox"); }

// ---- Memory -------------------------------------------------------------


// With MCB.COM resident, the program gets a block of exactly what it needs,
// or a paragraph less: then it says so, ends with errorlevel 1 and makes
// no list.
BOTH_MACHINES(RefusesTooLittleMemory)
{
    const long need = map_value(m.pc98_ ? KEPLU_PC98_MAP : KEPLU_AT_MAP, "__memory_paragraphs");
    ASSERT_GT(need, 0);
    write_file(m.c("MCB.COM"), read_file(MCB_COM));
    m.dir("MUSIC");
    m.file("MUSIC/A.MDX", 5);
    for (long paragraphs : {need, need - 1}) {
        SCOPED_TRACE(paragraphs);
        bool enough = paragraphs == need;
        const std::string list = enough ? "ENOUGH.KPL" : "LESS.KPL";
        SESSION({"MCB /E" + std::to_string(paragraphs), "CLS", m.run("M", "-pC:\\MUSIC -f" + list)});
        if (enough) {
            EXPECT_EQ(m.status("M"), 0);
            EXPECT_EQ(show_bytes(read_file(m.c(list))), show_bytes("C:\\MUSIC\\A.MDX\r\n"));
        } else {
            EXPECT_EQ(m.status("M"), 1);
            EXPECT_FALSE(exists(m.c(list)));
            EXPECT_EQ(m.end_screen(), std::vector<std::string>{"Error: Not enough memory"});
        }
    }
}
