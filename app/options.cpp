// The command line: options a, f, p and s behind "-" (or "/" where no path
// begins with it, as on DOS), values glued on.
#include "keplu.h"

// The version is the build's (KEPLU_VERSION, a bare number such as 0.53).
#define QUOTED(x) #x
#define TEXT_OF(x) QUOTED(x)
#define VERSION TEXT_OF(KEPLU_VERSION)

static const char *const usage_lines[] = {
    "keplu\tver " VERSION,
    "-a      :再帰探索しない",
    "-fxx    :xx==ファイル名",
    "-pxx    :xx==検索パス名",
    "-sxx    :xx==MDXファイルサイズ(単位:KB)",
    "",
};

static void print_usage()
{
    // The lines are program texts, so each goes out as a format of its own.
    for (int i = 0; usage_lines[i][0]; i++) {
        print(usage_lines[i]);
        print("\n");
    }
}

void usage()
{
    print_usage();
    exit_process(1);
}

// --help and --version, where the system's own tools take them: what they
// ask for on standard output, status 0.  Any other such word is refused.
static void apply_long_option(const char *word)
{
    if (same_text(word, "--help"))
        print_usage();
    else if (same_text(word, "--version"))
        print("keplu " VERSION "\n");
    else
        usage();
    exit_process(0);
}

// A size in kilobytes as bytes, held at the ends of the 32-bit range
// instead of wrapping round into a small or negative limit.
static int kilobytes_to_bytes(int kb)
{
    if (kb > 2147483647 / 1024)
        return 2147483647;
    if (kb < (-2147483647 - 1) / 1024)
        return -2147483647 - 1;
    return kb * 1024;
}

// A value that does not fit its buffer is refused like an unknown option.
static void set_text(char *setting, const char *value)
{
    if (copy_text(setting, PATH_BUF, value))
        usage();
}

// Where "/" begins every absolute path, a word beginning with it is a path
// (a bare word, refused), never an option whose letter is the path's first.
static bool is_option(const char *word)
{
    return word[0] == '-' || (word[0] == '/' && platform_paths.slash_options);
}

static void apply_word(const char *word)
{
    if (!is_option(word))
        usage();
    if (word[0] == '-' && word[1] == '-' && platform_paths.long_options)
        apply_long_option(word);
    const char *value = word[1] ? word + 2 : word + 1;
    switch (upper_key((unsigned char)word[1])) {
    case 'A':
        opt_flags |= NO_DESCENT;
        break;
    case 'F':
        set_text(list_name, value);
        break;
    case 'P':
        set_text(search_path, value);
        break;
    case 'S':
        // A value with no number at all is a slip, not a limit of 0.
        if (!has_number(value))
            usage();
        max_size = kilobytes_to_bytes(parse_decimal(value));
        break;
    default:
        usage();
    }
}

void get_options(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        apply_word(argv[i]);
}
