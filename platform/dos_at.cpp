// The IBM PC keyboard BIOS: INT 16h function 01h tells whether a key is
// there, function 00h takes it (it would wait if there were none).
#include "dos.h"

bool bios_break_waiting()
{
    unsigned ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "cc", "memory");
    return !none && (ax & 0xFFFF) == 0;
}

int bios_key_there()
{
    unsigned ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "cc", "memory");
    return none ? 0 : 1;
}

void bios_take_key()
{
    unsigned ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "cc", "memory");
    if (none)
        return;
    ax = 0x0000;
    asm volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
}

// The IBM PC's text screen writes each byte where the cursor stands.
const bool screen_splits_wide_characters = true;
