// FAIL.COM, a test helper for DOSBox: stays resident and makes the next
// call of one DOS function fail with a chosen error code.
//
//   FAIL ff code   function ff (hexadecimal) fails once with code (decimal)
//
// At most one resident copy per DOSBox run.
#include "helper.h"

extern "C" {
void int21_failing();
extern unsigned long old_int21;
extern unsigned short fail_code;
extern unsigned char fail_function, armed;
extern char resident_end[];
}

extern "C" [[noreturn]] void dos_main()
{
    int length;
    const char *tail = command_tail(&length);
    int i = 0;
    skip_blanks(tail, length, &i);
    fail_function = (unsigned char)read_number(tail, length, &i, 16);
    skip_blanks(tail, length, &i);
    fail_code = (unsigned short)read_number(tail, length, &i, 10);
    dos_regs r = {0x3521, 0, 0, 0, 0};
    dos_call(r);
    old_int21 = (unsigned long)r.es << 16 | r.bx;
    armed = 1;
    r = {0x2521, 0, 0, offset_of((const void *)int21_failing), 0};
    dos_call(r);
    r = {0x3100, 0, 0, (offset_of(resident_end) + 15) / 16, 0};
    dos_call(r);
    end(2);
}
