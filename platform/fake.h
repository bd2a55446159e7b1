// A scripted system for the tests of app/ and search/: an in-memory tree of
// DOS entries, keys that arrive before chosen entries, the console and the
// list files captured, counted key reads, failures on demand, and the end
// of the process caught.
#ifndef KEPLU_FAKE_H
#define KEPLU_FAKE_H

#include <string>
#include <vector>

namespace fake {

// Forgets everything: an empty drive A: as the current directory, DOS path
// rules, no keys, no faults.
void reset();

// Adds an entry (and the directories above it, plain ones).  path is in
// the platform's spelling, e.g. "A:\\MUSIC\\SONG.MDX".
void add_dir(const std::string &path, int attrib = 0x10);
void add_file(const std::string &path, long long size, int attrib = 0x20,
              const std::string &content = "");
void add_device(const std::string &path); // a device, as NUL is
void set_cwd(const std::string &path); // what current_dir answers
void fail_cwd();                       // current_dir cannot tell

// Keys: typed before the program starts, or arriving just before the
// entry numbered n (counted from 1 over every entry any search returns).
void type(const std::string &keys);
void type_before_entry(int n, const std::string &keys);
void type_after_nowait_reads(int n, const std::string &keys);

// Services that can be made to fail: the nth call fails, and every later
// one too when persistent.
enum service { LIST_OPEN, LIST_WRITE, LIST_CLOSE, DELETE_FILE, SERVICE_COUNT };
void fail_call(service s, int nth, bool persistent = false);

// The disk takes only this many more bytes of list file: a write past them
// takes what fits and the next reports a full disk.
void fill_disk_after(long bytes);

// Another process is writing the list's last line: the list's content
// ends in the part it has written, and the rest comes at the first pause
// the writer of the list makes.
void end_line_at_pause(const std::string &rest);

// Runs the program with these words after its name; the exit status.
int run(const std::vector<std::string> &args);
// Calls fn; the status it ended the process with, or -1 when it returned.
int catch_exit(void (*fn)(void *), void *arg);

// What the run left behind.
const std::string &console();        // standard output, byte for byte
const std::string &error_stream();   // standard error
bool exists(const std::string &path);
std::string content(const std::string &path); // of a file
int nowait_reads();                   // calls of read_key_nowait
int pending_keys();                   // keys still waiting
int entries_returned();               // by find_first and find_next
int open_searches();                  // begun but not yet closed
// The directories whose searches began (a pattern's path before its last
// separator), and the entries whose sizes were asked (that path, the
// separator, the name), in the order of the calls.
const std::vector<std::string> &searched();
const std::vector<std::string> &sized();

} // namespace fake

#endif
