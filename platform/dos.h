// What the two DOS programs do differently: how a pending key is taken
// from the BIOS (dos_pc98.cpp: INT 18h; dos_at.cpp: INT 16h), and whether
// it marks a Ctrl-Break there, and whether the text screen splits a
// double-byte character at a row's end.
#ifndef KEPLU_DOS_H
#define KEPLU_DOS_H

// Takes one key from the BIOS key buffer if there is one; returns at once.
void bios_take_key();
// true when the key next in the BIOS buffer is the mark a Ctrl-Break leaves
// there (the IBM PC's 0000h); the key stays.  The PC-98 has no such mark.
bool bios_break_waiting();
// 1 when a key (the mark included) waits in the BIOS buffer, 0 when none
// does, -1 where only DOS can tell (the PC-98).
int bios_key_there();

// The screen puts a double-byte character's first byte in the last column
// and its second at the next row's start (the IBM PC), instead of moving
// the character whole to the next row (the PC-98).
extern const bool screen_splits_wide_characters;

#endif
