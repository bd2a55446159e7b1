// What the two DOS programs do differently: how a pending key is taken
// from the BIOS (dos_pc98.cpp: INT 18h; dos_at.cpp: INT 16h).
#ifndef KEPLU_DOS_H
#define KEPLU_DOS_H

// Takes one key from the BIOS key buffer if there is one; returns at once.
void bios_take_key();

#endif
