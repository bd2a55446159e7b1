// The services of platform.h over a scripted, in-memory DOS system.
#include "fake.h"
#include "console.h"
#include "input.h"
#include "line_file.h"
#include "platform.h"
#include "wildcard.h"

#include <csetjmp>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

namespace {

// Each directory owns its children through unique_ptr, so a plain pointer to an entry stays good
// while its siblings' vector grows, and only until that entry is erased.
struct node {
    std::string name;
    int attrib = 0;
    long long size = 0;
    bool device = false; // takes what is written and keeps nothing
    std::string content;
    std::vector<std::unique_ptr<node>> children; // in the order DOS returns them
};

// The matches are gathered once, in find_first, so an entry added to the directory later does not
// turn up in a search already begun. last keeps its value when the search runs out.
struct search {
    std::string dir;                   // as the pattern spells it
    std::vector<const node *> entries; // matches, "." and ".." first
    const node *last = nullptr;        // the entry last found
    size_t next = 0;
    bool open = false;
};

// All that a test scripts and all that a run leaves behind, except the list file variables further
// down. reset() replaces it whole, and st is null until the first reset, so that call must come
// before any other.
struct state {
    node root; // drive A:
    std::string cwd = "A:\\";
    bool cwd_fails = false;
    std::deque<int> keys;   // typed, not yet read by the program
    input_source in;        // the program's reader over them
    // A multimap, so that several scripts can share one number; those with equal keys arrive in
    // the order they were added.
    std::multimap<int, std::string> later_keys; // entry number -> keys
    std::multimap<int, std::string> keys_after_reads; // read_key_nowait calls -> keys
    // How often each service was asked, counted from the last reset, and which of those calls is
    // to fail; 0 in fail_nth means that none is.
    int calls[fake::SERVICE_COUNT] = {};
    int fail_nth[fake::SERVICE_COUNT] = {};
    bool fail_persistent[fake::SERVICE_COUNT] = {};
    std::string out, err, last_error;
    // Searches are closed but never removed, since the index of one is the handle kept in a
    // find_entry. A closed one still holds its place.
    std::deque<search> searches;
    std::vector<std::string> searched, sized; // dirs whose search began; entries sized
    int entries = 0;
    int nowait = 0;
    // Set by run or catch_exit and good only while that function has not returned; exit_process
    // jumps here.
    std::jmp_buf end;
    int status = 0;
};

std::unique_ptr<state> st;
node make_dot(const char *name)
{
    node n;
    n.name = name;
    n.attrib = FA_DIREC;
    return n;
}
// These two stand outside the tree and are shared by all searches, which hold their addresses.
const node dot_entry = make_dot("."), dotdot_entry = make_dot("..");

// Counts the call whether it fails or not, so a service must ask once per attempt. With nth 2,
// call 1 passes and call 2 fails; call 3 fails only when the fault is persistent.
bool failing(fake::service s)
{
    int n = ++st->calls[s];
    int nth = st->fail_nth[s];
    return nth && (n == nth || (st->fail_persistent[s] && n > nth));
}

// The names of a path, split at separators; Shift-JIS trail bytes are
// not separators where paths are Shift-JIS.
std::vector<std::string> split(const std::string &path, bool *absolute)
{
    std::string rest = path;
    *absolute = false;
    if (rest.size() >= 2 && rest[1] == ':')
        rest = rest.substr(2), *absolute = true;
    char sep = platform_paths.separator;
    std::vector<std::string> parts;
    std::string cur;
    if (!rest.empty() && rest[0] == sep)
        *absolute = true;
    for (size_t i = 0; i < rest.size(); i++) {
        unsigned char c = (unsigned char)rest[i];
        // The second byte is taken along unexamined: in 83h 5Ch the 5Ch belongs to the character
        // and does not split the name. A lead byte that ends the path has no partner and is kept
        // as a plain byte.
        if (platform_paths.lead_byte && platform_paths.lead_byte(c) && i + 1 < rest.size()) {
            cur += rest[i];
            cur += rest[++i];
        } else if (c == (unsigned char)sep) {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += rest[i];
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// With A:\MUSIC as the current directory, SONG.MDX becomes MUSIC, SONG.MDX. The root gives an
// empty list, so callers must test for that before they use back() or size() - 1.
std::vector<std::string> full_parts(const std::string &path)
{
    bool absolute;
    std::vector<std::string> parts = split(path, &absolute);
    if (absolute)
        return parts;
    bool ignored;
    std::vector<std::string> all = split(st->cwd, &ignored);
    all.insert(all.end(), parts.begin(), parts.end());
    return all;
}

// Names are compared byte for byte, so upper and lower case differ.
node *child(node *dir, const std::string &name)
{
    for (auto &c : dir->children)
        if (c->name == name)
            return c.get();
    return nullptr;
}

// Walks only the first count names. Callers pass size() - 1 to reach the directory that holds the
// last name; a count of 0 gives the root. The walk stops with null at the first name that is not
// there.
node *find_node(const std::vector<std::string> &parts, size_t count)
{
    node *n = &st->root;
    for (size_t i = 0; i < count && n; i++)
        n = child(n, parts[i]);
    return n;
}

node *find_path(const std::string &path)
{
    std::vector<std::string> parts = full_parts(path);
    return find_node(parts, parts.size());
}

// Every missing name becomes a directory, the last one included, so the callers set the attributes
// they want afterwards. Entries already there are left as they are.
node *make_path(const std::string &path)
{
    node *n = &st->root;
    for (const std::string &part : full_parts(path)) {
        node *c = child(n, part);
        if (!c) {
            n->children.push_back(std::make_unique<node>());
            c = n->children.back().get();
            c->name = part;
            c->attrib = FA_DIREC;
        }
        n = c;
    }
    return n;
}

// Keys reach the program through the same reader the real layers use.
int fill_from_keys(unsigned char *buf, int size, bool wait)
{
    int n = 0;
    while (n < size && !st->keys.empty()) {
        buf[n++] = (unsigned char)st->keys.front();
        st->keys.pop_front();
    }
    // The two empty results differ for input_ready: -1 means nothing yet and leaves the source
    // usable, while 0 marks it ended. A waiting read with no keys left therefore gets KEY_END
    // instead of hanging the test.
    return n > 0 ? n : wait ? 0 : -1; // waiting for a key that never comes: the end
}

void arrive(const std::string &keys)
{
    for (char c : keys)
        st->keys.push_back((unsigned char)c);
    st->in.ended = false; // the end was only the end of what had been typed so far
}

search *search_of(const find_entry *entry)
{
    unsigned i;
    // The handle is copied out bytewise, so the record needs no particular alignment.
    std::memcpy(&i, entry->record, sizeof i);
    return i < st->searches.size() && st->searches[i].open ? &st->searches[i] : nullptr;
}

// The count runs over all searches together. It goes up before the keys are looked up, so keys set
// for entry 1 are already waiting when the first entry reaches the caller. Returns 1 when there is
// no more, without counting.
int give_next(find_entry *entry)
{
    search *s = search_of(entry);
    if (!s || s->next >= s->entries.size())
        return 1;
    const node *n = s->entries[s->next++];
    st->entries++;
    auto arriving = st->later_keys.equal_range(st->entries);
    for (auto it = arriving.first; it != arriving.second; ++it)
        arrive(it->second);
    s->last = n;
    return 0;
}

} // namespace

// ---- platform.h ---------------------------------------------------------

path_rules platform_paths = {'\\', is_sjis_lead, false, true, false};

int find_first(const char *pattern, int mask, find_entry *entry)
{
    (void)mask; // always ATTR_ALL: every entry comes back
    unsigned id = (unsigned)st->searches.size();
    // The handle is stored before anything can fail, so find_close works on a search that found
    // nothing too.
    std::memcpy(entry->record, &id, sizeof id);
    st->searches.emplace_back();
    search &s = st->searches.back();
    s.open = true;
    const char *last = std::strrchr(pattern, platform_paths.separator);
    // A:\MUSIC\*.* is recorded as A:\MUSIC, and a bare *.* as an empty string.
    s.dir = last ? std::string(pattern, last) : "";
    st->searched.push_back(s.dir);
    std::vector<std::string> parts = full_parts(pattern);
    if (parts.empty())
        return 1;
    node *dir = find_node(parts, parts.size() - 1);
    if (!dir || !(dir->attrib & FA_DIREC))
        return 1;
    std::vector<const node *> all;
    if (dir != &st->root) { // DOS gives "." and ".." in every directory but a root
        all.push_back(&dot_entry);
        all.push_back(&dotdot_entry);
    }
    for (auto &c : dir->children)
        all.push_back(c.get());
    // The dot entries must match the pattern like any other name: *.MDX does not bring them back.
    for (const node *n : all)
        if (match_wildcard(parts.back().c_str(), n->name.c_str()))
            s.entries.push_back(n);
    // The first entry takes the same path as the later ones, so it is counted, brings its keys,
    // and gives 1 if nothing matched.
    return give_next(entry);
}

int find_next(find_entry *entry)
{
    return give_next(entry);
}

void find_close(find_entry *entry)
{
    if (search *s = search_of(entry))
        s->open = false;
}

const char *entry_name(const find_entry *entry)
{
    search *s = search_of(entry);
    return s && s->last ? s->last->name.c_str() : "";
}

int entry_attrib(const find_entry *entry)
{
    search *s = search_of(entry);
    return s && s->last ? s->last->attrib : 0;
}

long long entry_size(find_entry *entry)
{
    search *s = search_of(entry);
    if (!s || !s->last)
        return 0;
    // Recorded before the size is worked out, so directories asked about are listed as well. The
    // cast below keeps the low 32 bits: 5000000000 is reported as 705032704.
    st->sized.push_back(s->dir + platform_paths.separator + s->last->name);
    // As DOS reports it: a double word, 0 for a directory.
    return s->last->attrib & FA_DIREC ? 0 : (long long)(unsigned)s->last->size;
}

int check_dir(const char *pattern)
{
    // As DOS tells it: a path that leads to no directory is not found.
    std::vector<std::string> parts = full_parts(pattern);
    // The last name is the pattern itself, so only the directory above it has to exist.
    node *dir = parts.empty() ? nullptr : find_node(parts, parts.size() - 1);
    if (dir && (dir->attrib & FA_DIREC))
        return 0;
    st->last_error = "Path not found";
    return 1;
}

int current_dir(char *buf, int size)
{
    if (st->cwd_fails || (int)st->cwd.size() >= size)
        return 1;
    std::memcpy(buf, st->cwd.c_str(), st->cwd.size() + 1);
    return 0;
}

int run_search(int (*search)(const char *path), const char *path)
{
    return search(path);
}

void console_text(text_sink *sink, const char *text, int n)
{
    sink_put(sink, text, n);
}

void console_name(text_sink *sink, const char *bytes, int n)
{
    sink_put(sink, bytes, n);
}

void console_write(const char *bytes, int n)
{
    st->out.append(bytes, (size_t)n);
}

void console_question(const char *, int)
{
    // Standard output is the console here: the question is on it already.
}

// A console of 80 columns that shows a path whole, as DOS does.
int status_width()
{
    return STATUS_WIDTH;
}

int total_width()
{
    return STATUS_WIDTH;
}

const char *status_path(int, const char *, const char *path)
{
    return path;
}

int read_key_echo()
{
    int c = input_byte(&st->in);
    if (is_echoed(c))
        st->out += (char)c;
    return c;
}

int key_waiting()
{
    // Asking may move typed keys from st->keys into the reader's buffer, but takes none away.
    return input_ready(&st->in, false);
}

void read_key_nowait()
{
    // Counted even when no key is there to drop. The keys scripted for this count arrive after the
    // drop, so this call cannot swallow them.
    st->nowait++;
    if (input_ready(&st->in, false))
        st->in.pos++;
    auto arriving = st->keys_after_reads.equal_range(st->nowait);
    for (auto it = arriving.first; it != arriving.second; ++it)
        arrive(it->second);
}

int read_line(char *buf, int size)
{
    return input_line(&st->in, buf, size);
}

// The list file is the shared whole-line writer over these calls on the
// node's content; a write fault is injected here, below it.
namespace {

// Set by list_open and null again after list_close; the calls below use it without a test, so they
// may run only in between.
node *list_node;   // the open list file
// Outlives the close, so that list_deletable can still tell which file was written.
node *list_written; // the list file last opened
long list_pos;     // where the next write goes
long list_room;    // bytes the disk still takes, or -1: no end
std::string finished_at_pause; // another writer's half line: the rest of it

int fake_write(int, const char *bytes, unsigned n, long at)
{
    // Counted per write that gets down here, below the buffer, and not per list_write.
    if (failing(fake::LIST_WRITE)) {
        st->last_error = "Disk full";
        return -1;
    }
    // A device has no content to grow, so the room on the disk does not count for it.
    if (list_node->device)
        return (int)n;
    std::string &c = list_node->content;
    list_pos = at >= 0 ? at : (long)c.size(); // at the end, or over the old end's 1Ah
    if ((size_t)list_pos > c.size())
        c.resize((size_t)list_pos);
    // Bytes written over bytes the file has take no room of the disk.
    long over = (long)c.size() - list_pos;
    unsigned take = n;
    // With 10 bytes in the file, at 9, n 5 and room 2, one byte is overwritten and two are new:
    // take is 1 + 2 = 3, the file grows to 12 and the room drops to 0. The next append then takes
    // 0 bytes.
    if (list_room >= 0 && (long)take > over + list_room)
        take = (unsigned)(over + list_room);
    c.replace((size_t)list_pos, take, bytes, take);
    list_pos += take;
    if (list_room >= 0 && (long)take > over)
        list_room -= (long)take - over;
    list_node->size = (long long)c.size();
    return (int)take;
}

bool fake_take_back(int, unsigned n)
{
    // Only bytes at the very end can be taken back. If another writer has added something since,
    // list_pos no longer equals the length and the call refuses, so that writer's text is not cut.
    if ((size_t)list_pos != list_node->content.size() || (long)n > list_pos)
        return false;
    list_pos -= n;
    list_node->content.resize((size_t)list_pos);
    list_node->size = list_pos;
    return true;
}

int fake_byte_at(int, long offset)
{
    const std::string &c = list_node->content;
    // The cast keeps a byte FFh at 255, apart from the -1 that means no such byte.
    return offset >= 0 && (size_t)offset < c.size() ? (unsigned char)c[(size_t)offset] : -1;
}

long fake_end(int)
{
    return (long)list_node->content.size();
}

void fake_disk_full()
{
    st->last_error = "Disk full";
}

// The moment another writer needs to end the line it has half written.
void fake_pause()
{
    // list_pos stays where it was, which is how fake_take_back notices the addition. The text is
    // cleared below, so later pauses add nothing.
    list_node->content += finished_at_pause;
    list_node->size = (long long)list_node->content.size();
    finished_at_pause.clear();
}

const file_ops fake_list_ops = {fake_write, fake_take_back, fake_byte_at, fake_end,
                                fake_disk_full, nullptr, fake_pause};

} // namespace

// As DOS searches for it: wildcards in the name match.
int list_look_up(const char *name)
{
    // This is an ordinary search: it is listed in searched(), and an entry it finds moves the
    // count that type_before_entry goes by. It must be closed even when nothing matched, or
    // open_searches() would count it.
    find_entry entry;
    int found = find_first(name, ATTR_ALL, &entry) == 0;
    find_close(&entry);
    return found;
}

struct list_stream {
    line_file lines;
    char buf[256]; // the smallest a platform may give: a flush every few lines
};
// The one stream there is, so only one list file can be open at a time.
static list_stream the_list;

list_stream *list_open(const char *name, const char *mode)
{
    if (failing(fake::LIST_OPEN)) {
        st->last_error = "Access denied";
        return nullptr;
    }
    node *n = find_path(name);
    if (n && (n->attrib & FA_DIREC)) {
        st->last_error = "Access denied";
        return nullptr;
    }
    std::vector<std::string> parts = full_parts(name);
    if (!n) {
        // Only the file itself is created; the directory above it must exist already.
        node *dir = parts.empty() ? nullptr : find_node(parts, parts.size() - 1);
        if (!dir || !(dir->attrib & FA_DIREC)) {
            st->last_error = "Path not found";
            return nullptr;
        }
        dir->children.push_back(std::make_unique<node>());
        n = dir->children.back().get();
        n->name = parts.back();
        n->attrib = FA_ARCH;
    }
    bool append = mode[0] == 'a';
    if (!append)
        n->content.clear();
    list_node = list_written = n;
    list_pos = append ? (long)n->content.size() : 0;
    line_file_start(&the_list.lines, &fake_list_ops, 0, append, the_list.buf, sizeof the_list.buf);
    return &the_list;
}

int list_write(list_stream *stream, const char *text)
{
    return line_file_write(&stream->lines, text);
}

int list_close(list_stream *stream)
{
    // The flush must come before list_node is cleared, because it writes through fake_write. The
    // close is then counted and may fail even when the flush went well.
    int failed = line_file_flush(&stream->lines);
    list_node = nullptr;
    if (failing(fake::LIST_CLOSE)) {
        st->last_error = "Disk full";
        return 1;
    }
    return failed;
}

int list_deletable(list_stream *, const char *name)
{
    node *n = find_path(name);
    // Compares the entry itself and not its name, so another spelling of the same path also
    // passes.
    return n && n == list_written && !n->device && !(n->attrib & FA_DIREC);
}

int list_delete(list_stream *, const char *name)
{
    std::vector<std::string> parts = full_parts(name);
    node *dir = parts.empty() ? nullptr : find_node(parts, parts.size() - 1);
    // failing comes first in the test, so the call is counted even when the directory is missing.
    if (failing(fake::DELETE_FILE) || !dir) {
        st->last_error = "Access denied";
        return DELETE_FAILED;
    }
    for (auto it = dir->children.begin(); it != dir->children.end(); ++it)
        if ((*it)->name == parts.back() && !((*it)->attrib & FA_DIREC)) {
            dir->children.erase(it);
            return 0;
        }
    st->last_error = "File not found";
    return DELETE_FAILED;
}

void report_error(const char *prefix)
{
    st->err += std::string(prefix) + ": " + st->last_error + "\n";
}

void report_file_error(const char *name)
{
    st->err += std::string("Error: ") + name + ": " + st->last_error + "\n";
}

void exit_process(int status)
{
    // Stored before the jump, since longjmp does not return; run and catch_exit read it on the
    // other side.
    st->status = status;
    std::longjmp(st->end, 1);
}

// ---- fake.h -------------------------------------------------------------

namespace fake {

void reset()
{
    // The new state must be in place before the lines below, which write into it. The list
    // variables and path rules live outside it and are put back one by one.
    st = std::make_unique<state>();
    list_node = list_written = nullptr;
    list_room = -1;
    finished_at_pause.clear();
    st->in.fill = fill_from_keys;
    st->root.attrib = FA_DIREC;
    platform_paths = {'\\', is_sjis_lead, false, true, false};
}

void add_dir(const std::string &path, int attrib)
{
    // The attribute replaces the old one whole, so it must include FA_DIREC for the entry to be
    // searched as a directory.
    make_path(path)->attrib = attrib;
}

void add_file(const std::string &path, long long size, int attrib, const std::string &content)
{
    node *n = make_path(path);
    n->attrib = attrib;
    // Independent of the content, so a test can claim a huge file without holding its bytes; a
    // write through the list sets it to the real length.
    n->size = size;
    n->content = content;
}

void add_device(const std::string &path)
{
    node *n = make_path(path);
    n->attrib = 0;
    n->device = true;
}

void set_cwd(const std::string &path)
{
    st->cwd = path;
}

void fail_cwd()
{
    st->cwd_fails = true;
}

void type(const std::string &keys)
{
    arrive(keys);
}

void type_before_entry(int n, const std::string &keys)
{
    st->later_keys.emplace(n, keys);
}

void type_after_nowait_reads(int n, const std::string &keys)
{
    st->keys_after_reads.emplace(n, keys);
}

void end_line_at_pause(const std::string &rest)
{
    finished_at_pause = rest;
}

void fill_disk_after(long bytes)
{
    list_room = bytes;
}

void fail_call(service s, int nth, bool persistent)
{
    // nth counts from the last reset, not from this call, since the calls already made are kept.
    st->fail_nth[s] = nth;
    st->fail_persistent[s] = persistent;
}

int run(const std::vector<std::string> &args)
{
    std::vector<std::string> words = {"KEPLU"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers lead into words, which must not change from here on. The null added below ends
    // argv as C expects and is not in the count: one argument gives 2.
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // setjmp has to stand in this function itself, as its buffer is dead once the caller of setjmp
    // returns. The result of keplu_main is not used; the status comes from exit_process, or stays
    // as it was.
    if (setjmp(st->end) == 0)
        keplu_main((int)words.size(), argv.data());
    return st->status;
}

int catch_exit(void (*fn)(void *), void *arg)
{
    if (setjmp(st->end) != 0)
        return st->status;
    fn(arg);
    return -1;
}

const std::string &console()
{
    return st->out;
}

const std::string &error_stream()
{
    return st->err;
}

bool exists(const std::string &path)
{
    return find_path(path) != nullptr;
}

std::string content(const std::string &path)
{
    node *n = find_path(path);
    // A missing file and an empty one look alike here; exists() tells them apart.
    return n ? n->content : std::string();
}

int nowait_reads()
{
    return st->nowait;
}

int pending_keys()
{
    // Keys may already sit in the reader's buffer, so both places count: three keys moved there by
    // key_waiting still give 0 + 3 - 0.
    return (int)st->keys.size() + st->in.len - st->in.pos;
}

int entries_returned()
{
    return st->entries;
}

const std::vector<std::string> &searched()
{
    return st->searched;
}

const std::vector<std::string> &sized()
{
    return st->sized;
}

int open_searches()
{
    int n = 0;
    for (const search &s : st->searches)
        n += s.open;
    return n;
}

} // namespace fake
