// What the two DOS programs do differently: how a pending key is taken
// from the BIOS (dos_pc98.cpp: INT 18h; dos_at.cpp: INT 16h), and whether
// it marks a Ctrl-Break there.
#ifndef KEPLU_DOS_H
#define KEPLU_DOS_H

// Takes one key from the BIOS key buffer if there is one; returns at once.
void bios_take_key();
// true when the key next in the BIOS buffer is the mark a Ctrl-Break leaves
// there (the IBM PC's 0000h); the key stays.  The PC-98 has no such mark.
bool bios_break_waiting();

#endif
