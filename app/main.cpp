// keplu: builds a list file of the MDX files in a directory tree.
//
// Where things are (DEVELOPERS.md has the map of every file):
//   app/main.cpp        the run from start to end and its dialogue (this file)
//   app/options.cpp     the command line and the usage text
//   search/search.cpp   the depth-first search and the list lines
//   platform/platform.h every service taken from the system, which each
//                       platform's files implement: POSIX, DOS, Windows and
//                       the tests' scripted system
//
// app/ and search/ use no C library and no heap: the same sources become
// the Linux program and the 16-bit DOS programs.
#include "keplu.h"
#include "../search/search.h"

char list_name[PATH_BUF];
char search_path[PATH_BUF];
int max_size;
unsigned opt_flags;
list_stream *list_fp;
unsigned found_count;

static void set_defaults()
{
    copy_text(list_name, PATH_BUF, DEFAULT_LIST_NAME);
    search_path[0] = '\0';
    current_dir(search_path, PATH_BUF); // on failure the search starts here, relatively
    max_size = DEFAULT_MAX_SIZE;
    opt_flags = 0;
    list_fp = nullptr;
    found_count = 0;
}

// Asks until a name is typed.  The end of input leaves everything untouched.
static void ask_new_name()
{
    do {
        ask("\nファイル名を入力して下さい:");
        int n = read_line(list_name, PATH_BUF);
        if (n == LINE_END)
            exit_process(1);
        if (n == LINE_TOO_LONG)
            list_name[0] = '\0';
    } while (list_name[0] == '\0');
}

// Settles with the user what happens to an existing list file; the mode to
// open it with ("w" or "a").  A refusal ends the process, status 1.
static const char *settle_existing_list()
{
    for (;;) {
        if (!list_look_up(list_name))
            return "w";
        ask("同名のファイル[%s]があります。重ね書きしますか？\nY)es N)o A)ppend R)ename:",
            list_name);
        switch (upper_key(read_key_echo())) {
        case 'A':
            return "a";
        case 'R':
            ask_new_name();
            break; // a new name may exist too: ask about it again
        case 'Y':
            return "w";
        default:
            exit_process(1);
        }
    }
}

// A start path that cannot be searched ends the run before the question:
// a search that could never find anything must not cost the old list.
static void check_search_path()
{
    if (check_start(search_path)) {
        report_file_error(search_path);
        exit_process(1);
    }
}

static void flush_keys()
{
    for (int i = 0; i < KEY_FLUSH_READS; i++)
        read_key_nowait();
}

// Whether the list is still the empty file this run wrote is the
// platform's to check again once the answer is in: another program may
// have written to it, or put something else in its place, meanwhile.
static void offer_deletion(list_stream *list)
{
    flush_keys(); // the key that stopped the search must not answer this
    ask("ファイル[%s]を削除しますか？ Y)es N)o:", list_name);
    if (upper_key(read_key_echo()) != 'Y')
        return;
    int failed = list_delete(list, list_name);
    if (failed == DELETE_REFUSED) {
        report_file_error(list_name);
        exit_process(1);
    }
    if (failed)
        print("\n%s削除に失敗しました\n", list_name);
    else
        print("\n%sを削除しました\n", list_name);
}

void keplu_main(int argc, char **argv)
{
    set_defaults();
    get_options(argc, argv);
    check_search_path();
    const char *open_mode = settle_existing_list();
    list_fp = list_open(list_name, open_mode);
    if (!list_fp) {
        report_file_error(list_name);
        exit_process(1);
    }
    print("\n何かキーを押すと中断します\n");
    run_search(search_dir, search_path);
    list_stream *list = list_fp;
    if (list_close(list))
        fail_list_write();
    list_fp = nullptr;
    print("%*s検索ファイル総数:%u\n", total_width(), "", found_count);
    if (found_count == 0 && open_mode[0] != 'a' && list_deletable(list, list_name))
        offer_deletion(list);
    flush_keys();
    exit_process(0);
}
