// Temporary folders and whole-file reads and writes for the tests.
#ifndef KEPLU_TEST_FILES_H
#define KEPLU_TEST_FILES_H

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// A new folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/keplu-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the descriptor fd gives until its end (a pipe's writers all gone).
inline std::string read_to_end(int fd)
{
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, (size_t)n);
    return bytes;
}

// Waits, reading nothing, until the program writing what fd reads (a
// pipe, or a terminal's master end) waits on its writes: fd holds at least
// bytes unread, and no more for 300 ms.  pass(ms) lets the time between
// two looks go by (a test that must keep another descriptor read reads it
// there).  false after timeout_ms.
inline bool wait_until_held_up(int fd, int bytes, const std::function<void(int)> &pass, int timeout_ms)
{
    auto now = [] { return std::chrono::steady_clock::now(); };
    auto end = now() + std::chrono::milliseconds(timeout_ms), since = now();
    int last = -1;
    while (now() < end) {
        int held = 0;
        ioctl(fd, FIONREAD, &held);
        if (held != last)
            last = held, since = now();
        else if (held >= bytes && now() - since > std::chrono::milliseconds(300))
            return true;
        pass(10);
    }
    return false;
}

// A file of size bytes, sparse: cheap at any size.  false when it failed.
inline bool make_file(const std::string &path, long long size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, size) == 0;
    close(fd);
    return ok;
}

// The lines of a list file (CR LF ends), in order; a last line without its
// end is left out.
inline std::vector<std::string> crlf_lines(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t p = 0, e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2)
        out.push_back(text.substr(p, e - p));
    return out;
}

// true when text is nothing but whole CR LF lines.
inline bool whole_lines(const std::string &text)
{
    return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

// What a shell command writes to standard output (standard error too with
// 2>&1), and its exit status.
inline std::string output_of(const std::string &command, int *status = nullptr)
{
    std::string text;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    int rc = pclose(p);
    if (status)
        *status = rc;
    return text;
}

// The value of a symbol in a link map ("0x... name"), -1 when it is not there.
inline long map_value(const std::string &map, const std::string &symbol)
{
    std::istringstream in(read_file(map));
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string value, name;
        if (words >> value >> name && name == symbol && value.rfind("0x", 0) == 0)
            return std::stol(value, nullptr, 16);
    }
    return -1;
}

#endif
