// TVRAM.COM, a test helper for the PC-9801: writes its text screen to
// standard output as it lies in text VRAM at A000h, one line of 80 cells a
// row, each cell its 16-bit word in four hex digits.  A one-byte character
// is its code; a double-byte character fills two cells with its JIS code
// (low byte: the first JIS byte less 20h, high byte: the second), the
// right cell with bit 7 of its low byte set (in DOSBox-X: the same word).
// The test decodes the words.
#include "helper.h"

extern "C" [[noreturn]] void dos_main()
{
    const unsigned text_vram = 0xA000;
    for (unsigned cell = 0; cell < 80 * 25; cell++) {
        write_hex(peek_word(text_vram, cell * 2), 4);
        if (cell % 80 == 79)
            write_text("\r\n");
    }
    end(0);
}
