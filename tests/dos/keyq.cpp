// KEYQ.COM, a test helper: tells how many keys wait in the BIOS key buffer.
//   KEYQ P|I [n]
// P: the PC-9801's BIOS (the count at 0000:0528h), I: the IBM PC's (the
// head and tail at 0040:001Ah and 001Ch, the buffer's bounds at 0080h and
// 0082h).  With n, it first shows "waiting for n keys" and waits until n
// keys or more are there, taking none (the words go to the error stream,
// the screen, whatever standard output is).  Then it writes the count.
#include "helper.h"

static unsigned keys_waiting(bool pc98)
{
    if (pc98)
        return peek(0, 0x528);
    unsigned head = peek_word(0x40, 0x1A), tail = peek_word(0x40, 0x1C);
    unsigned start = peek_word(0x40, 0x80), stop = peek_word(0x40, 0x82);
    unsigned size = stop - start;
    return size ? (tail + size - head) % size / 2 : 0;
}

extern "C" [[noreturn]] void dos_main()
{
    int length;
    const char *tail = command_tail(&length);
    int i = 0;
    skip_blanks(tail, length, &i);
    bool pc98 = i < length && (tail[i] | 0x20) == 'p';
    i++;
    skip_blanks(tail, length, &i);
    unsigned want = (unsigned)read_number(tail, length, &i, 10);
    if (want) {
        char words[] = "waiting for ?? keys\r\n";
        words[12] = (char)('0' + want / 10 % 10);
        words[13] = (char)('0' + want % 10);
        dos_regs r = {0x4000, 2, sizeof words - 1, offset_of(words), 0};
        dos_call(r);
        while (keys_waiting(pc98) < want) {
        }
    }
    write_decimal(keys_waiting(pc98));
    write_text("\r\n");
    end(0);
}
