// The PC-98 keyboard BIOS: INT 18h function 05h reads a key without waiting.
#include "dos.h"

bool bios_break_waiting()
{
    return false; // STOP and Ctrl-C reach the program through DOS alone
}

int bios_key_there()
{
    return -1; // DOS's status call tells, and has no mark to drop
}

void bios_take_key()
{
    unsigned ax = 0x0500, bx = 0;
    asm volatile("int $0x18" : "+a"(ax), "+b"(bx) : : "cc", "memory");
}

// The PC-98 text screen moves a double-byte character that does not fit
// at a row's end whole to the next row.
const bool screen_splits_wide_characters = false;
