// The IBM PC keyboard BIOS: INT 16h function 01h tells whether a key is
// there, function 00h takes it (it would wait if there were none).
#include "dos.h"

// Whether a key waits in the buffer (function 01h clears ZF), with its
// codes in *ax; the key stays.
static bool bios_peek(unsigned *ax)
{
    *ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(*ax), "=@ccz"(none) : : "cc", "memory");
    return !none;
}

bool bios_break_waiting()
{
    unsigned ax;
    return bios_peek(&ax) && (ax & 0xFFFF) == 0;
}

int bios_key_there()
{
    unsigned ax;
    return bios_peek(&ax) ? 1 : 0;
}

void bios_take_key()
{
    unsigned ax;
    if (!bios_peek(&ax))
        return;
    ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
}

// The IBM PC's text screen writes each byte where the cursor stands.
const bool screen_splits_wide_characters = true;
