// SCR.COM, a test helper for DOSBox: writes the text screen to standard
// output, each row up to its last non-blank character and a CR LF, as far
// as the last row that holds anything; then a line "CURSOR row column".
// It shows what a program wrote on the screen that standard output did
// not take: the error stream, and the console device.
#include "helper.h"

extern "C" [[noreturn]] void dos_main()
{
    const unsigned bios = 0x40;
    unsigned columns = peek_word(bios, 0x4A);
    unsigned rows = peek(bios, 0x84) + 1u; // EGA and later keep the last row's number
    unsigned screen = peek(bios, 0x49) == 7 ? 0xB000 : 0xB800;
    unsigned used = 0;
    for (unsigned row = 0; row < rows; row++)
        for (unsigned col = 0; col < columns; col++)
            if (peek(screen, (row * columns + col) * 2) != ' ')
                used = row + 1;
    for (unsigned row = 0; row < used; row++) {
        char line[132];
        unsigned n = 0;
        for (unsigned col = 0; col < columns && col < sizeof line; col++) {
            line[col] = (char)peek(screen, (row * columns + col) * 2);
            if (line[col] != ' ')
                n = col + 1;
        }
        write_out(line, n);
        write_text("\r\n");
    }
    write_text("CURSOR ");
    write_decimal(peek(bios, 0x51));
    write_text(" ");
    write_decimal(peek(bios, 0x50));
    write_text("\r\n");
    end(0);
}
