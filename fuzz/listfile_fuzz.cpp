// The list file of both platform layers, written in whole lines, over a
// system whose writes take a random part of what they are given or fail:
// after a failure the file must end in a whole line and hold nothing but
// the old content and lines that were written in full, and when no new line
// was, the old content byte for byte.
//
// Input: the old content (up to a NUL), then bytes that steer each write.
#include "../platform/line_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string file;      // the list file
long position;         // where the next write goes
long free_bytes;       // the disk's room for the file to grow, -1: no end
bool room_told;        // the system tells that room before each write (DOS)
const uint8_t *steer;  // what each write does
size_t steer_left;

int sys_write(int, const char *bytes, unsigned n, long at)
{
    if (at >= 0)
        position = at;
    if (at >= 0 && (size_t)at + n <= file.size()) { // over bytes that are there: no room needed
        file.replace((size_t)at, n, bytes, n);
        position += n;
        return (int)n;
    }
    uint8_t s = steer_left ? (steer_left--, *steer++) : 0xFF;
    if (s < 16)
        return -1;                                 // an I/O error
    unsigned take = s < 32 ? 0 : s < 128 ? 1 + s % n : n; // a full disk takes part
    if (take > n)
        take = n;
    long grows = position + (long)take - (long)file.size(); // bytes beyond the old end
    if (free_bytes >= 0 && grows > free_bytes)
        take -= (unsigned)(grows - free_bytes);
    if (free_bytes >= 0 && position + (long)take > (long)file.size())
        free_bytes -= position + (long)take - (long)file.size();
    if ((size_t)position > file.size())
        file.resize((size_t)position);
    file.replace((size_t)position, take, bytes, take);
    position += take;
    return (int)take;
}

bool sys_take_back(int, unsigned n)
{
    if ((size_t)position != file.size() || (long)n > position)
        abort(); // only what was written last, at the end, is ever taken back
    position -= n;
    file.resize((size_t)position);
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

long sys_room(int, long at)
{
    if (!room_told || free_bytes < 0)
        return -1;
    long from = at >= 0 ? at : (long)file.size();
    return free_bytes + ((long)file.size() - from); // the bytes written over take no room
}

const file_ops ops = {sys_write, sys_take_back, sys_byte_at, sys_end, sys_disk_full, sys_room};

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
    // The first steering byte may give the disk a size, told or not.
    free_bytes = -1;
    room_told = false;
    if (steer_left && *steer < 0x40) {
        free_bytes = (*steer & 0x1F) * 23;
        room_told = *steer >= 0x20;
        steer++, steer_left--;
    }

    // What a reader of DOS lists must find at the front: the old lines,
    // the last one ended (a lone CR by its LF), a final end-of-file mark
    // dropped.
    std::string kept = file;
    if (!kept.empty() && kept.back() == '\x1A')
        kept.pop_back();
    if (!kept.empty() && kept.back() == '\r')
        kept += "\n";
    else if (!kept.empty() && kept.back() != '\n')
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
    const std::string before = append ? old : "";
    if (!failed) {
        if (file != (wrote.empty() ? before : whole))
            abort();
        return 0;
    }
    // After a failure: the file as it was, byte for byte, or the mended old
    // end and a prefix of what was meant that ends in a whole new line.
    if (file == before)
        return 0;
    if (file.size() <= kept.size() || file.size() > whole.size())
        abort();
    if (whole.compare(0, file.size(), file) != 0)
        abort();
    if (file.substr(file.size() - 2) != "\r\n")
        abort();
    return 0;
}
