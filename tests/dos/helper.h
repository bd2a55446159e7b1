// What the DOS test helpers share: calls on DOS, memory outside the
// helper's own segment, and plain output.  Each helper is a flat .COM
// built like the programs (g++ -m16, the programs' start-up).
#ifndef KEPLU_TEST_DOS_HELPER_H
#define KEPLU_TEST_DOS_HELPER_H

struct dos_regs {
    unsigned ax, bx, cx, dx, es;
};

// INT 21h; true when the carry came back set.  ES goes in from r.es (the
// helper's own segment when it is 0) and comes back in it.
inline unsigned own_segment();

inline bool dos_call(dos_regs &r)
{
    bool carry;
    unsigned es = r.es ? r.es : own_segment();
    asm volatile("pushw %%es\n\t"
                 "movw %w5, %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %w5\n\t"
                 "popw %%es"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry), "+r"(es)
                 :
                 : "memory");
    r.ax &= 0xFFFF, r.bx &= 0xFFFF, r.cx &= 0xFFFF, r.dx &= 0xFFFF;
    r.es = es & 0xFFFF;
    return carry;
}

inline unsigned offset_of(const void *p)
{
    return (unsigned)(unsigned long)p;
}

// A byte and a word of memory at segment:offset, through FS, which the
// compiled code never uses.
inline unsigned char peek(unsigned segment, unsigned offset)
{
    unsigned char v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(segment), "r"(offset & 0xFFFF)
                 : "memory");
    return v;
}

inline unsigned peek_word(unsigned segment, unsigned offset)
{
    return peek(segment, offset) | (unsigned)peek(segment, offset + 1) << 8;
}

inline void poke(unsigned segment, unsigned offset, unsigned char v)
{
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)" : : "r"(segment), "r"(offset & 0xFFFF), "q"(v)
                 : "memory");
}

inline unsigned own_segment()
{
    unsigned cs;
    asm("movw %%cs, %w0" : "=r"(cs));
    return cs & 0xFFFF;
}

inline void write_out(const char *bytes, unsigned n)
{
    dos_regs r = {0x4000, 1, n, offset_of(bytes), 0};
    dos_call(r);
}

inline void write_text(const char *text)
{
    unsigned n = 0;
    while (text[n])
        n++;
    write_out(text, n);
}

inline void write_hex(unsigned value, int digits)
{
    char buf[8];
    for (int i = digits - 1; i >= 0; i--, value >>= 4)
        buf[i] = "0123456789ABCDEF"[value & 15];
    write_out(buf, (unsigned)digits);
}

inline void write_decimal(unsigned long value)
{
    char buf[12];
    int n = sizeof buf;
    do
        buf[--n] = (char)('0' + value % 10);
    while ((value /= 10) != 0);
    write_out(buf + n, sizeof buf - n);
}

[[noreturn]] inline void end(unsigned status)
{
    unsigned ax = 0x4C00 | (status & 0xFF);
    asm volatile("int $0x21" : : "a"(ax));
    __builtin_unreachable();
}

// The command tail (PSP offset 80h): its characters and their number.
inline const char *command_tail(int *length)
{
    const char *tail;
    asm("movl $0x81, %0" : "=r"(tail));
    int n = 0;
    while (n < (unsigned char)tail[-1] && tail[n] != '\r')
        n++;
    *length = n;
    return tail;
}

// A number in base at text[*i], moving *i past it.
inline unsigned long read_number(const char *text, int length, int *i, unsigned base)
{
    unsigned long v = 0;
    for (; *i < length; ++*i) {
        char c = text[*i];
        unsigned d = c >= '0' && c <= '9' ? (unsigned)(c - '0')
                     : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (unsigned)((c | 0x20) - 'a' + 10)
                                                              : 99;
        if (d >= base)
            break;
        v = v * base + d;
    }
    return v;
}

inline void skip_blanks(const char *text, int length, int *i)
{
    while (*i < length && text[*i] == ' ')
        ++*i;
}

#endif
