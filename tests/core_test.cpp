// The list builder against the scripted system: command line, dialogue,
// search and list lines, with the console bytes compared in full.
#include "../app/keplu.h"
#include "../platform/fake.h"
#include "../search/search.h"
#include "show_bytes.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The console, files, keys and failure settings of the scripted system are shared by whatever runs
// next, so each test starts from a reset. SetUp runs once per test, not once per table row: a loop
// over cases that runs the program has to call fake::reset() itself, or one row's files and keys
// would leak into the next.
class Core : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
};

// ---- Command line ---------------------------------------------------------

struct settings {
    // These four defaults match what expect_options loads into the globals before a row. A row
    // whose wanted settings are {} therefore says that the words were accepted and changed
    // nothing, as with "-S64", since 64 * 1024 is the default 65536.
    std::string list = DEFAULT_LIST_NAME;
    std::string path = "A:\\";
    int size = DEFAULT_MAX_SIZE;
    unsigned flags = 0;
};

// words leaves out the program name, which expect_options puts in front. want is not looked at
// when rejected is true.
struct option_case {
    std::vector<std::string> words;
    bool rejected;
    settings want;
};

// The end of the process jumps out of here: nothing that owns memory may live
// in this frame.
void apply_options(void *arg)
{
    auto *argv = static_cast<std::vector<char *> *>(arg);
    // The vector has no null pointer behind its last word, so the count is what marks the end.
    get_options((int)argv->size(), argv->data());
}

// Starts from the defaults and lets edit change what a row is about. edit is a plain function
// pointer, so the lambdas can capture nothing; that is why the 79-letter row builds its string
// again instead of using name79.
settings with(void (*edit)(settings &))
{
    settings s;
    edit(s);
    return s;
}

// Applies each case's words under these path rules: the settings they give,
// or the usage text and status 1.
template <size_t N> void expect_options(const option_case (&cases)[N], path_rules rules)
{
    for (const option_case &c : cases) {
        fake::reset();
        // Set after the reset, so the rules of this table hold whatever the reset leaves in
        // platform_paths.
        platform_paths = rules;
        // The settings are globals and outlive a row. Without these four assignments the
        // NO_DESCENT of one row would still be set in the next and a {} row would fail.
        copy_text(list_name, PATH_BUF, DEFAULT_LIST_NAME);
        copy_text(search_path, PATH_BUF, "A:\\");
        max_size = DEFAULT_MAX_SIZE;
        opt_flags = 0;
        // argv needs writable characters, and the case is const, so the words are copied. The
        // copies live in this frame and not in apply_options, because an exit jumps out of that
        // one without running destructors.
        std::vector<std::string> words = c.words;
        std::vector<char *> argv = {const_cast<char *>("KEPLU")};
        // The pointers go into the strings of words, so that vector must not grow or be changed
        // once argv is filled.
        for (std::string &w : words)
            argv.push_back(&w[0]);
        std::string label = ::testing::PrintToString(c.words);
        // Gives the exit status when get_options ended the process, and -1 when it returned
        // normally, which is how the two outcomes are told apart below.
        int status = fake::catch_exit(apply_options, &argv);
        if (c.rejected) {
            EXPECT_EQ(status, 1) << label;
            EXPECT_EQ(show_bytes(fake::console()), show_bytes(usage_text)) << label;
            // Words before the refused one may already have been applied, as -a in {"-a",
            // "A:\MUSIC"}, so the settings are not compared after a rejection.
            continue;
        }
        EXPECT_EQ(status, -1) << label;
        EXPECT_EQ(fake::console(), "") << label;
        EXPECT_EQ(list_name, c.want.list) << label;
        EXPECT_EQ(search_path, c.want.path) << label;
        EXPECT_EQ(max_size, c.want.size) << label;
        EXPECT_EQ(opt_flags, c.want.flags) << label;
    }
}

TEST_F(Core, OptionsSetTheSettingsOrEndInUsage)
{
    // The longest value that fits and the first that does not: 79 characters and the terminator
    // fill the 80 bytes of PATH_BUF.
    const std::string name79(79, 'N'), name80(80, 'N');
    // Sizes are given in kilobytes and compared in bytes: -s128 is 128 * 1024 = 131072. The
    // largest that fits is 2097151 * 1024 = 2147482624; one more would be 2147483648, a byte past
    // the int range, so it is held at 2147483647. On the other side -2097152 * 1024 is exactly the
    // lowest int, written as -2147483647 - 1 because 2147483648 is no int literal. Where an option
    // is repeated, the later one wins.
    const option_case cases[] = {
        {{}, false, {}},
        {{"-a"}, false, with([](settings &s) { s.flags = NO_DESCENT; })},
        {{"-aXYZ"}, false, with([](settings &s) { s.flags = NO_DESCENT; })},
        {{"/A", "-a"}, false, with([](settings &s) { s.flags = NO_DESCENT; })},
        {{"-fLIST.TXT"}, false, with([](settings &s) { s.list = "LIST.TXT"; })},
        {{"/FA:\\X.KPL", "-fY"}, false, with([](settings &s) { s.list = "Y"; })},
        {{"-f", "-a"}, false, with([](settings &s) { s.list = "", s.flags = NO_DESCENT; })},
        {{"/pA:\\MUSIC"}, false, with([](settings &s) { s.path = "A:\\MUSIC"; })},
        {{"-P"}, false, with([](settings &s) { s.path = ""; })},
        {{"-f" + name79}, false, with([](settings &s) { s.list = std::string(79, 'N'); })},
        {{"-s128"}, false, with([](settings &s) { s.size = 131072; })},
        {{"-S64"}, false, {}},
        {{"-s0"}, false, with([](settings &s) { s.size = 0; })},
        // A value with no number at all is refused, not read as 0.
        {{"-s"}, true, {}},
        {{"-sabc"}, true, {}},
        {{"-sk"}, true, {}},
        {{"-size=100"}, true, {}},
        {{"-s+"}, true, {}},
        {{"-s -"}, true, {}},
        {{"-s64k"}, false, {}},
        {{"-s 12"}, false, with([](settings &s) { s.size = 12288; })},
        {{"-s+5"}, false, with([](settings &s) { s.size = 5120; })},
        {{"-s-1"}, false, with([](settings &s) { s.size = -1024; })},
        {{"-s2097151"}, false, with([](settings &s) { s.size = 2147482624; })},
        // Past the 32-bit range the limit holds at its end instead of wrapping.
        {{"-s2097152"}, false, with([](settings &s) { s.size = 2147483647; })},
        {{"-s4194304"}, false, with([](settings &s) { s.size = 2147483647; })},
        {{"-s99999999999999"}, false, with([](settings &s) { s.size = 2147483647; })},
        {{"-s-2097152"}, false, with([](settings &s) { s.size = -2147483647 - 1; })},
        {{"-s-99999999999999"}, false, with([](settings &s) { s.size = -2147483647 - 1; })},
        {{"-s1", "-s2"}, false, with([](settings &s) { s.size = 2048; })},
        {{"bare"}, true, {}},
        {{"-a", "A:\\MUSIC"}, true, {}},
        {{"-"}, true, {}},
        {{"/"}, true, {}},
        {{"-x"}, true, {}},
        {{"-f" + name80}, true, {}},
        {{"-p" + name80}, true, {}},
    };
    // Backslash paths with Shift-JIS lead bytes: under these rules "/A" and "/pA:\MUSIC" are read
    // as options, just like their dash forms.
    expect_options(cases, {'\\', is_sjis_lead, false, true, false});
}

// The same parser under slash paths. "/files" and "/a" would be options f and a under the other
// rules; here they are bare words and end in the usage text. A slash inside a value, as in
// "-p/srv/music", is plain text.
TEST_F(Core, WhereSlashBeginsPathsOnlyDashBeginsAnOption)
{
    // POSIX: "/srv/music" is a path, not option s with the value "rv/music".
    const option_case cases[] = {
        {{"/srv/music"}, true, {}},
        {{"/files"}, true, {}},
        {{"/a"}, true, {}},
        {{"/"}, true, {}},
        {{"-a", "/srv/music"}, true, {}},
        {{"-p/srv/music"}, false, with([](settings &s) { s.path = "/srv/music"; })},
        {{"-f/srv/lists/x.kpl", "-a"}, false,
         with([](settings &s) { s.list = "/srv/lists/x.kpl", s.flags = NO_DESCENT; })},
        {{"-s128"}, false, with([](settings &s) { s.size = 131072; })},
        {{"-"}, true, {}},
    };
    expect_options(cases, {'/', nullptr, true, false, true});
}

// The valid -s1 comes first, so it takes the second word to end the run. The console holds the
// usage text and nothing more: the existing list was neither asked about nor opened for writing.
TEST_F(Core, UsageEndsTheRunBeforeAnyFileIsTouched)
{
    fake::add_file("A:\\KEPLU.KPL", 5, 0x20, "old\r\n");
    EXPECT_EQ(fake::run({"-s1", "junk"}), 1);
    EXPECT_EQ(show_bytes(fake::console()), show_bytes(usage_text));
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), "old\r\n");
}

// ---- Search and list lines ------------------------------------------------

struct tree_entry {
    std::string path;
    long long size; // -1: a directory
    // DOS attribute bits: 01h read-only, 02h hidden, 04h system, 08h volume label, 10h directory,
    // 20h archive. They add up, so 22h is a hidden file with the archive bit.
    int attrib;
};

// The order of the rows matters: the expected lists rely on the search meeting the entries in the
// order they were added. A directory that needs no special attributes can be left out, since a
// file's path brings its parents with it.
void build(const std::vector<tree_entry> &tree)
{
    for (const tree_entry &e : tree) {
        if (e.size < 0)
            fake::add_dir(e.path, e.attrib);
        else
            fake::add_file(e.path, e.size, e.attrib);
    }
}

// The list as it stands on disk. select_entry ends a line with a bare line feed, and the list
// stream below it turns that into CR LF. No paths give the empty string, the content of an empty
// list.
std::string lines(const std::vector<std::string> &paths)
{
    std::string s;
    for (const std::string &p : paths)
        s += p + "\r\n";
    return s;
}

// listed holds the expected paths in the order they are written, not sorted, so a change in the
// order of the walk fails the case as well.
struct search_case {
    const char *what;
    std::vector<std::string> args;
    std::vector<tree_entry> tree;
    std::vector<std::string> listed;
};

// 3 for "A:\", 7 * 8 letters and 6 separators make 65. A separator and an eleven-character file
// name bring a line to 77, the longest that is written.
const std::string dir77 = "A:\\" + std::string(8, 'D') + "\\" + std::string(8, 'E') + "\\" +
                          std::string(8, 'F') + "\\" + std::string(8, 'G') + "\\" +
                          std::string(8, 'H') + "\\" + std::string(8, 'I') + "\\" +
                          std::string(8, 'J'); // 65 characters

TEST_F(Core, SearchListsTheRightFilesInDepthFirstOrder)
{
    // Several rows pin the order of steps in search_dir. A directory named SONGS.MDX comes after
    // its contents because the descent runs before select_entry, which looks at the name and size
    // but not at the directory bit. A negative limit lists nothing because even an empty file's 0
    // is greater than -1024.
    const search_case cases[] = {
        {"the size limit includes 65536 bytes",
         {},
         {{"A:\\AT.MDX", 65536, 0x20}, {"A:\\OVER.MDX", 65537, 0x20}, {"A:\\ZERO.MDX", 0, 0}},
         {"A:\\AT.MDX", "A:\\ZERO.MDX"}},
        {"-s sets the limit in kilobytes",
         {"-s1"},
         {{"A:\\AT.MDX", 1024, 0x20}, {"A:\\OVER.MDX", 1025, 0x20}},
         {"A:\\AT.MDX"}},
        {"-s0 lists empty files only",
         {"-s0"},
         {{"A:\\EMPTY.MDX", 0, 0x20}, {"A:\\ONE.MDX", 1, 0x20}},
         {"A:\\EMPTY.MDX"}},
        {"a negative limit lists nothing",
         {"-s-1"},
         {{"A:\\EMPTY.MDX", 0, 0x20}},
         {}},
        {"names: the suffix alone, in upper case, on at least four characters",
         {},
         {{"A:\\X.MDX", 1, 0x20},
          {"A:\\.MDX", 1, 0x20},
          {"A:\\MDX", 1, 0x20},
          {"A:\\X.MD", 1, 0x20},
          {"A:\\X.MDXX", 1, 0x20},
          {"A:\\X.mdx", 1, 0x20},
          {"A:\\X.MDX.BAK", 1, 0x20}},
         {"A:\\X.MDX", "A:\\.MDX"}},
        {"hidden, system and read-only files are listed; a volume label is an entry like any",
         {},
         {{"A:\\HIDDEN.MDX", 1, 0x22},
          {"A:\\SYSTEM.MDX", 1, 0x24},
          {"A:\\RO.MDX", 1, 0x01},
          {"A:\\LABEL.MDX", 0, 0x08}},
         {"A:\\HIDDEN.MDX", "A:\\SYSTEM.MDX", "A:\\RO.MDX", "A:\\LABEL.MDX"}},
        {"only a plain directory is entered",
         {},
         {{"A:\\PLAIN", -1, 0x10},
          {"A:\\PLAIN\\IN.MDX", 1, 0x20},
          {"A:\\HID", -1, 0x12},
          {"A:\\HID\\IN.MDX", 1, 0x20},
          {"A:\\SYS", -1, 0x14},
          {"A:\\SYS\\IN.MDX", 1, 0x20},
          {"A:\\RO", -1, 0x11},
          {"A:\\RO\\IN.MDX", 1, 0x20},
          {"A:\\ARC", -1, 0x30},
          {"A:\\ARC\\IN.MDX", 1, 0x20}},
         {"A:\\PLAIN\\IN.MDX"}},
        {"a subdirectory's files come where it is met; a directory named .MDX after its contents",
         {},
         {{"A:\\FIRST.MDX", 1, 0x20},
          {"A:\\SONGS.MDX", -1, 0x10},
          {"A:\\SONGS.MDX\\IN.MDX", 1, 0x20},
          {"A:\\SONGS.MDX\\DEEP", -1, 0x10},
          {"A:\\SONGS.MDX\\DEEP\\LOW.MDX", 1, 0x20},
          {"A:\\SONGS.MDX\\LAST.MDX", 1, 0x20},
          {"A:\\AFTER.MDX", 1, 0x20}},
         {"A:\\FIRST.MDX", "A:\\SONGS.MDX\\IN.MDX", "A:\\SONGS.MDX\\DEEP\\LOW.MDX",
          "A:\\SONGS.MDX\\LAST.MDX", "A:\\SONGS.MDX", "A:\\AFTER.MDX"}},
        {"-a searches the starting directory alone",
         {"-a"},
         {{"A:\\SUB", -1, 0x10}, {"A:\\SUB\\IN.MDX", 1, 0x20}, {"A:\\TOP.MDX", 1, 0x20}},
         {"A:\\TOP.MDX"}},
        {"a search path without a trailing separator",
         {"-pA:\\MUSIC"},
         {{"A:\\MUSIC\\SONG.MDX", 1, 0x20}, {"A:\\OUT.MDX", 1, 0x20}},
         {"A:\\MUSIC\\SONG.MDX"}},
        {"A: and A:\\ give the same lines",
         {"-pA:"},
         {{"A:\\SONG.MDX", 1, 0x20}},
         {"A:\\SONG.MDX"}},
        {"an empty search path gives relative lines",
         {"-p"},
         {{"A:\\SUB\\X.MDX", 1, 0x20}, {"A:\\SONG.MDX", 1, 0x20}},
         {"SUB\\X.MDX", "SONG.MDX"}},
        {"an empty directory lists nothing", {"-pA:\\EMPTY"}, {{"A:\\EMPTY", -1, 0x10}}, {}},
        {"an empty root lists nothing", {"-pA:\\"}, {}, {}},
        {"a line of 77 characters is written, one of 78 is not",
         {},
         {{dir77 + "\\" + std::string(7, 'K') + ".MDX", 1, 0x20},  // 65 + 1 + 11 = 77
          {dir77 + "\\" + std::string(8, 'L') + ".MDX", 1, 0x20}}, // 78
         {dir77 + "\\" + std::string(7, 'K') + ".MDX"}},
        {"a directory too deep for a path of 79 characters is not entered",
         {},
         {{dir77 + "\\MMMMMMMM\\NNNNNNNN\\X.MDX", 1, 0x20}, {"A:\\TOP.MDX", 1, 0x20}},
         {"A:\\TOP.MDX"}},
    };
    for (const search_case &c : cases) {
        fake::reset();
        build(c.tree);
        fake::add_file("A:\\KEPLU.KPL", 0); // settled with Y: the run is about the search
        fake::type("Y");
        EXPECT_EQ(fake::run(c.args), 0) << c.what;
        EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")), show_bytes(lines(c.listed)))
            << c.what;
        // The count is looked for within the console text, because the question and the status
        // lines before it differ from row to row.
        EXPECT_NE(fake::console().find(total((unsigned)c.listed.size())), std::string::npos)
            << c.what;
        // Every find_first has to be paired with a find_close, in the nested levels too; a search
        // left open on some way out of the loop shows up here.
        EXPECT_EQ(fake::open_searches(), 0) << c.what;
    }
}

TEST_F(Core, DescentStopsWhereNoLineCouldFit)
{
    // Seven levels of eight letters below A:\ make 65 characters; a
    // directory of six letters then has 72 (room for "\.MDX", a line of 77),
    // one of seven 73 (no room for any line).
    std::string deep = "A:";
    // Adds the names D to J, seven times nine characters with their separators: 2 + 63 = 65.
    for (char c = 'D'; c < 'D' + 7; c++)
        deep += "\\" + std::string(8, c);
    fake::add_file(deep + "\\SIXSIX\\.MDX", 1);
    fake::add_file(deep + "\\SEVEN77\\BELOW\\X.MDX", 1);
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), lines({deep + "\\SIXSIX\\.MDX"}));
    // A status line is printed on entering a directory, so the console tells which ones were
    // entered. The list could not: a file below SEVEN77 is too long to be listed whether or not
    // the directory is searched.
    EXPECT_NE(fake::console().find(status_line(deep + "\\SIXSIX")), std::string::npos);
    EXPECT_EQ(fake::console().find("SEVEN77"), std::string::npos); // never entered
}

TEST_F(Core, ControlCharactersInAPathNeverReachTheList)
{
    fake::add_file("A:\\BAD\nX.MDX", 1);
    // Here the tab sits in the directory part and the file name is harmless. The line is still
    // refused, because select_entry checks the joined path and not just the name.
    fake::add_dir("A:\\TAB\tDIR");
    fake::add_file("A:\\TAB\tDIR\\IN.MDX", 1);
    // A hex escape runs on as long as hex digits follow. The dot ends this one; a letter from A to
    // F in its place would become part of the character.
    fake::add_file("A:\\DEL\x7F.MDX", 1);
    fake::add_file("A:\\GOOD.MDX", 1);
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), lines({"A:\\GOOD.MDX"}));
}

TEST_F(Core, ConsoleShowsEachDirectoryOnceThenTheTotal)
{
    build({{"A:\\ONE", -1, 0x10},
           {"A:\\ONE\\X.MDX", 1, 0x20},
           {"A:\\ONE\\TWO", -1, 0x10},
           {"A:\\THREE", -1, 0x10}});
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(show_bytes(fake::console()),
              show_bytes(press_any_key + status_line("A:\\") + status_line("A:\\ONE") +
                         status_line("A:\\ONE\\TWO") + status_line("A:\\THREE") + total(1)));
    // One flush of KEY_FLUSH_READS, made after the search. A file was found, so no delete question
    // follows and no second flush.
    EXPECT_EQ(fake::nowait_reads(), 17);
}

TEST_F(Core, ShiftJisPathsEndInASeparatorOnlyWhenTheirLastCharacterIsOne)
{
    const std::string hyo = "\x95\x5C"; // 表: its trail byte is 5Ch
    const std::string so = "\x83\x5C";  // ソ
    // The same two bytes give opposite answers. With Big5's rules A5h takes 5Ch along, so the path
    // does not end in a separator and one is added; with Shift-JIS rules A5h stands alone, 5Ch is
    // the separator and none is added.
    const std::string big5_gong = "\xA5\x5C"; // 功 in Big5: a halfwidth katakana and "\" in Shift-JIS
    // Big5's lead bytes, as Windows tells them for code page 950.
    bool (*big5)(unsigned char) = [](unsigned char c) { return c >= 0x81 && c <= 0xFE; };
    struct join_case {
        bool (*lead_byte)(unsigned char);
        std::string path, name, want;
    } cases[] = {
        {is_sjis_lead, "A:\\" + hyo, "X.MDX", "A:\\" + hyo + "\\X.MDX"},
        {is_sjis_lead, "A:\\" + so + so, "X.MDX", "A:\\" + so + so + "\\X.MDX"},
        {is_sjis_lead, "A:\\" + hyo + "\\", "X.MDX", "A:\\" + hyo + "\\X.MDX"},
        {is_sjis_lead, "A:\\", "X.MDX", "A:\\X.MDX"},
        {is_sjis_lead, "A:", "X.MDX", "A:\\X.MDX"},
        {is_sjis_lead, "", "X.MDX", "X.MDX"},
        {is_sjis_lead, "\x95", "X", "\x95\\X"}, // a lone lead byte at the end takes nothing along
        // Where paths have no double-byte characters the last byte alone decides.
        {nullptr, "A:\\" + hyo, "X.MDX", "A:\\" + hyo + "X.MDX"},
        // Another double-byte code page: its own lead bytes decide.
        {big5, "A:\\" + big5_gong, "X.MDX", "A:\\" + big5_gong + "\\X.MDX"},
        {is_sjis_lead, "A:\\" + big5_gong, "X.MDX", "A:\\" + big5_gong + "X.MDX"},
    };
    for (const join_case &c : cases) {
        // Only the lead-byte rule changes from row to row; the separator stays the backslash that
        // the fixture's reset gave.
        platform_paths.lead_byte = c.lead_byte;
        char buf[PATH_BUF];
        // ASSERT, not EXPECT: after a failed join buf has no terminator and must not be read as a
        // string.
        ASSERT_EQ(join_path(buf, c.path.c_str(), c.name.c_str()), 0) << show_bytes(c.path);
        EXPECT_EQ(show_bytes(buf), show_bytes(c.want)) << show_bytes(c.path);
    }
    // The whole program, searching a directory named 表.
    fake::reset();
    fake::add_file("A:\\" + hyo + "\\SONG.MDX", 1);
    // A file beside the directory. If the trail byte 5Ch were taken for a separator, the pattern
    // would become "A:\表*.*" and look in the root instead of inside 表.
    fake::add_file("A:\\OTHER.MDX", 1);
    EXPECT_EQ(fake::run({"-pA:\\" + hyo}), 0);
    EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")),
              show_bytes(lines({"A:\\" + hyo + "\\SONG.MDX"})));
}

TEST_F(Core, JoinPathNeverWritesPastItsBuffer)
{
    // The eight bytes past PATH_BUF are guards. They are filled with '#' and checked after both
    // calls, the one that just fits and the one that fails.
    char buf[PATH_BUF + 8];
    std::fill(buf, buf + sizeof buf, '#');
    const std::string p40(40, 'P'), n39(39, 'N'), n38(38, 'N');
    EXPECT_EQ(join_path(buf, p40.c_str(), n38.c_str()), 0); // 40 + 1 + 38 = 79
    EXPECT_EQ(std::string(buf), p40 + "\\" + n38);
    // The copy has to stop while there is still a byte left for the terminator: with 79 characters
    // stored, the 80th is refused before it is written.
    EXPECT_NE(join_path(buf, p40.c_str(), n39.c_str()), 0); // 80: no room for the terminator
    for (int i = PATH_BUF; i < PATH_BUF + 8; i++)
        EXPECT_EQ(buf[i], '#');
}

TEST_F(Core, WherePlatformNamesKeepTheirCaseTheSuffixIsFolded)
{
    // Under these rules case does not matter in the suffix, but the name must still end in it, dot
    // included: "mdx" and "song.mdx~" are refused.
    platform_paths = {'/', nullptr, true, false, true};
    struct {
        const char *name;
        bool mdx;
    } cases[] = {{"song.mdx", true}, {"SONG.MDX", true}, {"Song.Mdx", true}, {".mdx", true},
                 {"song.mdz", false}, {"mdx", false},    {"song.mdx~", false}};
    for (auto &c : cases)
        EXPECT_EQ(is_mdx_name(c.name), c.mdx) << c.name;
    // Back to the backslash rules in the same test, where a lower-case suffix is no match.
    platform_paths = {'\\', is_sjis_lead, false, true, false};
    EXPECT_FALSE(is_mdx_name("song.mdx"));
}

// ---- Stopping on a key ----------------------------------------------------

TEST_F(Core, AKeyStopsTheSearchBeforeTheNextEntryAndIsDiscardedAfter)
{
    // Entries in order: KEPLU.KPL (the existence check), A.MDX, SONGS.MDX,
    // inside it ".", "..", IN.MDX, then B.MDX.
    build({{"A:\\A.MDX", 1, 0x20},
           {"A:\\SONGS.MDX", -1, 0x10},
           {"A:\\SONGS.MDX\\IN.MDX", 1, 0x20},
           {"A:\\B.MDX", 1, 0x20}});
    fake::add_file("A:\\KEPLU.KPL", 0);
    fake::type("Y");
    // Counting the existence check as entry 1, IN.MDX is entry 6. The inner search_dir sees the
    // key and returns. Its result is not used by the caller, which stops only because the key is
    // still waiting: reading the key in the inner level would let the outer one go on to B.MDX.
    fake::type_before_entry(6, "x"); // arrives before IN.MDX is looked at
    EXPECT_EQ(fake::run({}), 0);
    // The level that sees the key returns; its caller still finishes the
    // directory entry it was on, then stops before B.MDX.
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), lines({"A:\\A.MDX", "A:\\SONGS.MDX"}));
    // The outer level lists SONGS.MDX and calls find_next, which fetches B.MDX as the seventh
    // entry, before the loop checks for a key again.
    EXPECT_EQ(fake::entries_returned(), 7); // B.MDX was found, never looked at
    EXPECT_EQ(fake::pending_keys(), 0);
    EXPECT_EQ(fake::nowait_reads(), 17);
    EXPECT_EQ(fake::open_searches(), 0);
}

// The stop key is a "y", which would delete the list if it reached the question. The flush after
// the search takes it first, so the question meets the end of input and the list stays.
TEST_F(Core, AStopWithNothingListedAsksToDeleteAndTheStopKeyDoesNotAnswer)
{
    build({{"A:\\SUB", -1, 0x10}, {"A:\\SUB\\X.MDX", 1, 0x20}});
    fake::type_before_entry(1, "y"); // a key already waiting at the first entry
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(show_bytes(fake::console()),
              show_bytes(press_any_key + status_line("A:\\") + total(0) + delete_question("KEPLU.KPL")));
    EXPECT_TRUE(fake::exists("A:\\KEPLU.KPL"));
    // Two flushes of 17: one between the search and the question, one after the question.
    EXPECT_EQ(fake::nowait_reads(), 34);
}

TEST_F(Core, OnlyTheListFileItselfIsOfferedForDeletion)
{
    // A device named as the list takes the lines and keeps nothing: deleting
    // it would lose the device, not a list.
    fake::add_device("A:\\NUL");
    fake::type("Y");
    EXPECT_EQ(fake::run({"-fA:\\NUL"}), 0);
    // The total is 0, yet the console ends there: no delete question follows for a device.
    EXPECT_EQ(show_bytes(fake::console()), show_bytes(overwrite_question("A:\\NUL") + "Y" +
                                                      press_any_key + status_line("A:\\") + total(0)));
    EXPECT_TRUE(fake::exists("A:\\NUL"));
}

// ---- The dialogue -------------------------------------------------------------

struct dialogue_case {
    const char *what;
    std::vector<std::string> args;
    // The whole input of the run. When it is used up the program sees the end of input, so "" is a
    // user who answers nothing.
    std::string keys;
    int status;
    // Compared byte for byte, with the echo of the answer. The letters of a typed file name do not
    // appear in it.
    std::string console;
    std::string list;                    // KEPLU.KPL afterwards
    std::vector<std::string> new_files; // other files that must exist
};

TEST_F(Core, OverwriteQuestionAndRenameLoop)
{
    // Ends in CR LF, so appending adds nothing between the old lines and the new; lists with an
    // unended last line have their own tests below.
    const std::string old = "A:\\OLD.MDX\r\n";
    const std::string found = lines({"A:\\SONG.MDX"});
    const std::string search = press_any_key + status_line("A:\\") + total(1);
    const std::string ask = overwrite_question("KEPLU.KPL");
    // The first "\n" after R is an empty name and brings the prompt back, hence two prompts.
    // Either "\r" or "\n" ends a name, but the end of input does not: "RNEW.KPL" ends the run with
    // status 1. "*.KPL" is asked about because it matches files that exist, and the question shows
    // the pattern as typed.
    const dialogue_case cases[] = {
        {"Y overwrites", {}, "Y", 0, ask + "Y" + search, found, {}},
        {"y overwrites", {}, "y", 0, ask + "y" + search, found, {}},
        {"A appends", {}, "A", 0, ask + "A" + search, old + found, {}},
        {"a appends", {}, "a", 0, ask + "a" + search, old + found, {}},
        {"N refuses", {}, "N", 1, ask + "N", old, {}},
        {"any other key refuses", {}, "q", 1, ask + "q", old, {}},
        {"a control key refuses without an echo", {}, "\x1B", 1, ask, old, {}},
        {"the end of input refuses", {}, "", 1, ask, old, {}},
        {"R asks for a name until one is typed",
         {},
         "R\nNEW.KPL\n",
         0,
         ask + "R" + name_prompt + name_prompt + search,
         old,
         {"A:\\NEW.KPL"}},
        {"a name longer than 79 characters is refused and asked again",
         {},
         "r" + std::string(80, 'L') + "\nNEW.KPL\r",
         0,
         ask + "r" + name_prompt + name_prompt + search,
         old,
         {"A:\\NEW.KPL"}},
        {"a new name that exists too is asked about",
         {},
         "RTAKEN.KPL\nY",
         0,
         ask + "R" + name_prompt + overwrite_question("TAKEN.KPL") + "Y" + search,
         old,
         {"A:\\TAKEN.KPL"}},
        {"the end of input at the name prompt ends the run", {}, "R", 1, ask + "R" + name_prompt,
         old, {}},
        {"input that ends inside a name is no answer", {}, "RNEW.KPL", 1, ask + "R" + name_prompt,
         old, {}},
        {"a wildcard name is a pattern", {"-f*.KPL"}, "N", 1, overwrite_question("*.KPL") + "N",
         old, {}},
    };
    for (const dialogue_case &c : cases) {
        fake::reset();
        fake::add_file("A:\\KEPLU.KPL", (long long)old.size(), 0x20, old);
        fake::add_file("A:\\TAKEN.KPL", 3, 0x20, "x\r\n");
        fake::add_file("A:\\SONG.MDX", 1);
        fake::type(c.keys);
        EXPECT_EQ(fake::run(c.args), c.status) << c.what;
        EXPECT_EQ(show_bytes(fake::console()), show_bytes(c.console)) << c.what;
        EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")), show_bytes(c.list)) << c.what;
        for (const std::string &f : c.new_files)
            EXPECT_EQ(fake::content(f), found) << c.what << ": " << f;
        // Rows that name no new file must not have made one. This matters most for "RNEW.KPL",
        // where the name was typed but not finished.
        if (c.new_files.empty()) {
            EXPECT_FALSE(fake::exists("A:\\NEW.KPL")) << c.what;
        }
        EXPECT_EQ(fake::error_stream(), "") << c.what;
    }
}

TEST_F(Core, AnEmptyNewListMayBeDeleted)
{
    const std::string start = press_any_key + status_line("A:\\") + total(0);
    const std::string ask = delete_question("KEPLU.KPL");
    struct {
        const char *what;
        std::string keys;
        bool delete_fails;
        std::string console;
        bool kept;
    } cases[] = {
        {"Y deletes", "Y", false, start + ask + "Y\nKEPLU.KPLを削除しました\n", false},
        {"y deletes", "y", false, start + ask + "y\nKEPLU.KPLを削除しました\n", false},
        {"another key keeps it", "n", false, start + ask + "n", true},
        {"the end of input keeps it", "", false, start + ask, true},
        {"a failed deletion says so", "Y", true, start + ask + "Y\nKEPLU.KPL削除に失敗しました\n",
         true},
    };
    for (auto &c : cases) {
        fake::reset();
        // 70000 bytes is over the default limit of 65536, so the directory is not empty but the
        // list is.
        fake::add_file("A:\\BIG.MDX", 70000);
        if (c.delete_fails)
            fake::fail_call(fake::DELETE_FILE, 1);
        // Keys typed at the start would be swallowed by the flush after the search. They are held
        // back until its 17 reads are done, so that the question gets them.
        fake::type_after_nowait_reads(17, c.keys); // typed once the question is up
        // The status is 0 in every row, the failed deletion included: that one is reported on the
        // console but does not fail the run.
        EXPECT_EQ(fake::run({}), 0) << c.what;
        EXPECT_EQ(show_bytes(fake::console()), show_bytes(c.console)) << c.what;
        EXPECT_EQ(fake::exists("A:\\KEPLU.KPL"), c.kept) << c.what;
        EXPECT_EQ(fake::nowait_reads(), 34) << c.what;
    }
}

TEST_F(Core, TheFlushTakesSeventeenKeysNoMore)
{
    // Eighteen keys waiting when the search ends: the flush before the delete
    // question takes seventeen, the eighteenth answers it.
    fake::type_before_entry(1, std::string(17, 'x') + "Y");
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_FALSE(fake::exists("A:\\KEPLU.KPL"));
    EXPECT_EQ(fake::nowait_reads(), 34);
}

TEST_F(Core, AppendWithNothingFoundLeavesTheOldListAsItWas)
{
    // The old last line has no line end. It must not get one here: the old end is mended for the
    // sake of a new line behind it, and none comes.
    fake::add_file("A:\\KEPLU.KPL", 5, 0x20, "A:\\X");
    fake::type("A");
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), "A:\\X");
    EXPECT_EQ(fake::console().find("削除"), std::string::npos);
    EXPECT_EQ(fake::nowait_reads(), 17);
}

TEST_F(Core, AListNameThatIsADirectoryIsAskedAboutThenFailsToOpen)
{
    fake::add_dir("A:\\LISTS");
    fake::type("Y");
    EXPECT_EQ(fake::run({"-fLISTS"}), 1);
    // The directory counts as an existing name, so the question comes first. Opening then fails
    // before the prompt that starts the search is shown.
    EXPECT_EQ(show_bytes(fake::console()), show_bytes(overwrite_question("LISTS") + "Y"));
    EXPECT_EQ(fake::error_stream(), "Error: LISTS: Access denied\n");
}

TEST_F(Core, AListThatCannotBeOpenedEndsTheRun)
{
    fake::add_file("A:\\SONG.MDX", 1);
    EXPECT_EQ(fake::run({"-fA:\\NODIR\\L.KPL"}), 1);
    EXPECT_EQ(fake::console(), "");
    EXPECT_EQ(fake::error_stream(), "Error: A:\\NODIR\\L.KPL: Path not found\n");
}

TEST_F(Core, AStartPathThatIsNoDirectoryEndsTheRunBeforeTheQuestion)
{
    // A missing directory, the same with a trailing separator, a file, and a relative name. The
    // error repeats the path as it was given.
    for (const char *path : {"A:\\NOWHERE", "A:\\NOWHERE\\", "A:\\SONG.MDX", "NOWHERE"}) {
        fake::reset();
        fake::add_file("A:\\SONG.MDX", 1);
        fake::add_file("A:\\KEPLU.KPL", 4, 0x20, "OLD\n");
        fake::type("Y");
        EXPECT_EQ(fake::run({std::string("-p") + path}), 1) << path;
        EXPECT_EQ(fake::console(), "") << path;
        EXPECT_EQ(fake::error_stream(), "Error: " + std::string(path) + ": Path not found\n") << path;
        EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), "OLD\n") << path;
        // The "Y" is still unread, which shows that the start path is checked before the overwrite
        // question and before the old list can be emptied.
        EXPECT_EQ(fake::pending_keys(), 1) << path; // nothing was asked
    }
}

TEST_F(Core, AFailedWriteOrCloseIsAFailureNotASuccess)
{
    // Data may reach the disk as late as the close, so a failed close counts like a failed write:
    // status 1, the reason on the error stream, and no total, which would tell the user that the
    // list is complete.
    for (fake::service s : {fake::LIST_WRITE, fake::LIST_CLOSE}) {
        fake::reset();
        fake::add_file("A:\\ONE.MDX", 1);
        fake::add_file("A:\\TWO.MDX", 1);
        fake::fail_call(s, 1);
        EXPECT_EQ(fake::run({}), 1);
        EXPECT_EQ(fake::error_stream(), "Error: KEPLU.KPL: Disk full\n");
        EXPECT_EQ(fake::console().find("総数"), std::string::npos);
    }
}

TEST_F(Core, AFullDiskLeavesWholeLinesOnly)
{
    // Enough lines for several flushes of the list buffer; the disk fills
    // in the middle of a line, and in the middle of the mended old end.
    std::vector<std::string> all;
    // Counting from 100 keeps the number at three digits, so each line is 14 characters and CR LF,
    // 16 bytes. The amounts of room below are built on that.
    for (int i = 0; i < 40; i++) {
        std::string name = "A:\\SONG" + std::to_string(100 + i) + ".MDX";
        fake::add_file(name, 1);
        all.push_back(name);
    }
    struct {
        const char *what;
        std::string old;  // the list before, appended to; "" for a new list
        // Counts the bytes by which the list can grow. A byte written over the old end-of-file
        // mark costs nothing: for "OLD\x1A" the CR takes the mark's place and one byte of room is
        // enough for the LF. In the new-list row 10 * 16 + 7 = 167 bytes hold ten lines, and the
        // seven bytes of the eleventh must not stay.
        long room;        // bytes the disk takes
        size_t kept;      // lines of the search that must be in the list
    } cases[] = {
        {"new list", "", 10 * 16 + 7, 10},
        {"append", "OLD\r\nTAIL", 2, 0},
        {"append after the old end", "OLD\r\nTAIL", 2 + 16 * 3 + 1, 3},
        {"over a DOS end-of-file mark, the disk full at once", "OLD\r\n\x1A", 0, 0},
        {"over a mark, part of a line fitted", "OLD\r\n\x1A", 5, 0},
        {"over a mark behind an unended line, the line end fitted", "OLD\x1A", 1, 0},
        {"over a mark behind an unended line", "OLD\x1A", 1 + 16 * 2 + 3, 2},
        {"behind a lone CR, the LF fitted", "OLD\r", 1, 0},
        {"behind a lone CR", "OLD\r", 1 + 16 * 2 + 3, 2},
    };
    for (const auto &c : cases) {
        fake::reset();
        for (const std::string &f : all)
            fake::add_file(f, 1);
        if (!c.old.empty()) {
            fake::add_file("A:\\KEPLU.KPL", (long long)c.old.size(), 0x20, c.old);
            fake::type("A");
        }
        fake::fill_disk_after(c.room);
        EXPECT_EQ(fake::run({}), 1) << c.what;
        EXPECT_EQ(fake::error_stream(), "Error: KEPLU.KPL: Disk full\n") << c.what;
        std::vector<std::string> kept(all.begin(), all.begin() + c.kept);
        // The old end mended: its end-of-file mark dropped, its last line ended.
        std::string mended = c.old;
        // The mark goes first, because the line end to be judged is the one in front of it.
        if (!mended.empty() && mended.back() == '\x1A')
            mended.pop_back();
        if (!mended.empty() && mended.back() == '\r')
            mended += "\n";
        else if (!mended.empty() && mended.back() != '\n')
            mended += "\r\n";
        // No new line fitted: the old list as it was, byte for byte.
        std::string want = c.kept == 0 ? c.old : mended + lines(kept);
        // With no new line kept, the wanted text is the old list with its mark and its unended
        // line, so a line end that did fit has to be taken back too.
        EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")), show_bytes(want)) << c.what;
    }
}

TEST_F(Core, AnAppendEndsTheOldLastLineOnceAndOnlyWhereItIsUnended)
{
    struct {
        // The mark is dropped before the line end is judged: "OLD\r\x1A" becomes "OLD\r" and then
        // gets just the LF.
        std::string old, mended; // the list before, and its old part after
    } cases[] = {
        {"OLD\r\n", "OLD\r\n"},
        {"OLD", "OLD\r\n"},
        {"OLD\r", "OLD\r\n"}, // a lone CR wants its LF, not a second CR
        {"OLD\r\x1A", "OLD\r\n"},
        {"OLD\x1A", "OLD\r\n"},
        {"OLD\r\n\x1A", "OLD\r\n"},
        {"\r", "\r\n"},
    };
    for (const auto &c : cases) {
        fake::reset();
        fake::add_file("A:\\NEW.MDX", 1);
        fake::add_file("A:\\KEPLU.KPL", (long long)c.old.size(), 0x20, c.old);
        fake::type("A");
        EXPECT_EQ(fake::run({}), 0) << show_bytes(c.old);
        EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")),
                  show_bytes(c.mended + "A:\\NEW.MDX\r\n"))
            << show_bytes(c.old);
    }
}

// Another process appending at the same time shows its last line half
// written for a moment; ending that line would leave an empty one behind.
TEST_F(Core, AnAppendLeavesALineAnotherWriterIsEndingToThatWriter)
{
    struct {
        // rest arrives while the program pauses, after it has seen the unended line. In the second
        // row it must not add an LF of its own to "OTHER\r", since the other writer's LF is on its
        // way. With an empty rest nothing arrives, and the program ends the line itself.
        std::string old, rest, want; // the list seen first, the rest of its line, after
    } cases[] = {
        {"OLD\r\nOTH", "ER\r\n", "OLD\r\nOTHER\r\n"},
        {"OLD\r\nOTHER\r", "\n", "OLD\r\nOTHER\r\n"},
        {"OLD\r\nOTH", "", "OLD\r\nOTH\r\n"}, // an end that stands still is mended
    };
    for (const auto &c : cases) {
        fake::reset();
        fake::add_file("A:\\NEW.MDX", 1);
        fake::add_file("A:\\KEPLU.KPL", (long long)c.old.size(), 0x20, c.old);
        fake::end_line_at_pause(c.rest);
        fake::type("A");
        EXPECT_EQ(fake::run({}), 0) << show_bytes(c.old);
        EXPECT_EQ(show_bytes(fake::content("A:\\KEPLU.KPL")),
                  show_bytes(c.want + "A:\\NEW.MDX\r\n"))
            << show_bytes(c.old);
    }
}

TEST_F(Core, WithoutACurrentDirectoryTheSearchStartsHereRelatively)
{
    // With no current directory to be had, the search path stays empty. join_path then gives the
    // name alone, so the lines are relative.
    fake::fail_cwd();
    fake::add_file("A:\\SUB\\X.MDX", 1);
    EXPECT_EQ(fake::run({}), 0);
    EXPECT_EQ(fake::content("A:\\KEPLU.KPL"), lines({"SUB\\X.MDX"}));
    // Only the beginning is compared, because the status line of SUB and the total follow it.
    EXPECT_EQ(fake::console().substr(0, press_any_key.size() + status_line("").size()),
              press_any_key + status_line(""));
}

} // namespace
