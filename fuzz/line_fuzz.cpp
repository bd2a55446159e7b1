// The bounded line reader and the one-key answers of both platform layers,
// fed random bytes in random chunks: every line must come out as a
// statement of the rules written here says, and no buffer may overflow.
//
// Input: a line buffer size, a chunking seed, then the bytes of standard
// input; each "key" byte of the script below decides what is read next.
#include "../platform/input.h"
#include "../platform/platform.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string stream; // what standard input holds
size_t offered;     // how much of it the reader has been given
uint32_t chunk_state;

int fill(unsigned char *buf, int size, bool)
{
    if (offered >= stream.size())
        return 0;
    chunk_state = chunk_state * 1103515245u + 12345u;
    size_t n = 1 + (chunk_state >> 16) % (size_t)size; // chunks of 1 to size bytes
    n = std::min(n, stream.size() - offered);
    memcpy(buf, stream.data() + offered, n);
    offered += n;
    return (int)n;
}

// The reference: where the reader must be in the stream.
size_t at;

bool line_end_at(size_t i)
{
    return i < stream.size() && (stream[i] == '\n' || stream[i] == '\r');
}

void skip_line_end()
{
    if (at < stream.size() && stream[at] == '\n')
        at++;
    else if (at < stream.size() && stream[at] == '\r' && ++at < stream.size() && stream[at] == '\n')
        at++;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int line_size = 1 + data[0] % 100;
    chunk_state = data[1];
    stream.assign((const char *)data + 2, size - 2);
    offered = 0;
    at = 0;
    input_source in = {fill, {}, 0, 0, false};
    std::unique_ptr<char[]> buf(new char[line_size]); // exactly line_size bytes

    // Alternate between a one-key answer and a line, as the dialogue does.
    for (int turn = 0; turn < 1000; turn++) {
        if (turn % 2 == 0) {
            int c = input_byte(&in);
            int want = at < stream.size() ? (unsigned char)stream[at++] : KEY_END;
            if (c != want)
                abort();
            if (c == KEY_END)
                break;
            input_skip_line_end(&in);
            // Blanks before the line end go with it, as many as the
            // reader's buffer holds with the line end behind them.
            size_t blanks = 0;
            while (at + blanks < stream.size() && (stream[at + blanks] == ' ' || stream[at + blanks] == '\t'))
                blanks++;
            if (blanks < sizeof in.buf && line_end_at(at + blanks))
                at += blanks;
            skip_line_end();
        } else {
            int n = input_line(&in, buf.get(), line_size);
            if (at >= stream.size()) {
                if (n != LINE_END)
                    abort();
                break;
            }
            size_t end = at;
            while (end < stream.size() && !line_end_at(end))
                end++;
            if (end == stream.size()) { // the input ends inside the line: no answer
                if (n != LINE_END)
                    abort();
                break;
            }
            std::string line = stream.substr(at, end - at);
            at = end;
            skip_line_end();
            // Lines may hold NUL bytes: compare counted bytes, and the terminator.
            size_t kept = std::min(line.size(), (size_t)line_size - 1);
            if (n != ((int)line.size() > line_size - 1 ? (int)LINE_TOO_LONG : (int)line.size()) ||
                std::string(buf.get(), kept) != line.substr(0, kept) || buf[kept] != '\0')
                abort();
        }
    }
    return 0;
}
