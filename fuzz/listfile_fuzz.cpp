// The list file of both platform layers, written in whole lines, over a
// system whose writes take a random part of what they are given or fail:
// after a failure the file must end in a whole line and hold nothing but
// the old content and lines that were written in full.
//
// Input: the old content (up to a NUL), then bytes that steer each write.
#include "../platform/line_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string file;      // the list file
long position;         // where the next write goes
const uint8_t *steer;  // what each write does
size_t steer_left;

int sys_write(int, const char *bytes, unsigned n)
{
    uint8_t s = steer_left ? (steer_left--, *steer++) : 0xFF;
    if (s < 16)
        return -1;                                 // an I/O error
    unsigned take = s < 32 ? 0 : s < 128 ? 1 + s % n : n; // a full disk takes part
    if (take > n)
        take = n;
    if ((size_t)position > file.size())
        file.resize((size_t)position);
    file.replace((size_t)position, take, bytes, take);
    position += take;
    return (int)take;
}

bool sys_cut(int, long offset)
{
    file.resize((size_t)offset);
    position = offset;
    return true;
}

int sys_byte_at(int, long offset)
{
    return offset >= 0 && (size_t)offset < file.size() ? (unsigned char)file[(size_t)offset] : -1;
}

long sys_end(int)
{
    return (long)file.size();
}

void sys_disk_full() {}

const file_ops ops = {sys_write, sys_cut, sys_byte_at, sys_end, sys_disk_full};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t i = 0;
    while (i < size && data[i] != 0)
        i++;
    const std::string old((const char *)data, i);
    bool append = i < size;
    file = append ? old : "";
    position = (long)file.size();
    steer = data + (i < size ? i + 1 : i);
    steer_left = size - (size_t)(steer - data);

    // What a reader of DOS lists must find at the front: the old lines,
    // the last one ended, a final end-of-file mark dropped.
    std::string kept = file;
    if (!kept.empty() && kept.back() == '\x1A')
        kept.pop_back();
    if (!kept.empty() && kept.back() != '\n')
        kept += "\r\n";

    line_file f;
    char buf[256]; // the smallest a platform may give: many flushes
    line_file_start(&f, &ops, 3, append, buf, sizeof buf);
    std::string wrote; // lines handed over, as CR LF lines
    bool failed = false;
    for (int n = 0; n < 40 && !failed; n++) {
        std::string line = "/music/dir" + std::to_string(n) + "/SONG" + std::to_string(n * 7) + ".MDX\n";
        failed = line_file_write(&f, line.c_str()) != 0;
        if (!failed)
            wrote += line.substr(0, line.size() - 1) + "\r\n";
    }
    if (!failed)
        failed = line_file_flush(&f) != 0;

    std::string whole = kept + wrote;
    if (!failed) {
        if (file != (wrote.empty() ? (append ? old : "") : whole))
            abort();
        return 0;
    }
    // After a failure: a prefix of what was meant, ending in a whole line
    // (or the old content untouched, or nothing but the mended old end).
    if (file.size() > whole.size() + 1)
        abort();
    if (file == old)
        return 0;
    if (whole.compare(0, file.size(), file) != 0)
        abort();
    if (file.size() > kept.size() && file.substr(file.size() - 2) != "\r\n")
        abort();
    return 0;
}
