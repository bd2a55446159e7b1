// KEYS.COM, a test helper for DOSBox: puts keys into the BIOS keyboard
// buffer before a program runs, and checks what is left there after.
//
//   KEYS text       puts text into the buffer now (^M stands for CR, ^@ for
//                   Ctrl-Break: the 0000h a PC's BIOS puts there, with INT
//                   1Bh called as the BIOS calls it)
//   KEYS /Tn text   stays resident and puts text there after n timer ticks
//   KEYS /B         stays resident with a stand-in for INT 18h function 05h,
//                   so the PC-98 program can run on an IBM PC (DOSBox)
//   KEYS /C         takes every key left in the buffer and writes it to
//                   standard output; the exit status is their number
// /B and /T may go together.  At most one resident copy per DOSBox run.

extern "C" {
void int18_stand_in();
void tick_handler();
extern unsigned short ticks_left;
extern unsigned long old_tick;
extern char later_keys[64];
extern char resident_end[];
}

static unsigned offset_of(const void *p)
{
    return (unsigned)(unsigned long)p;
}

enum { CTRL_BREAK = 0xFF }; // ^@ in the text; no key of the tests types FFh

static void put_key(char c)
{
    bool ctrl_break = (unsigned char)c == CTRL_BREAK;
    unsigned ax = 0x0500, cx = ctrl_break ? 0 : (unsigned char)c;
    asm volatile("int $0x16" : "+a"(ax), "+c"(cx) : : "cc", "memory");
    if (ctrl_break)
        asm volatile("int $0x1b" : : : "cc", "memory");
}

static bool key_there()
{
    unsigned ax = 0x0100;
    bool none;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "cc", "memory");
    return !none;
}

static char take_key()
{
    unsigned ax = 0;
    asm volatile("int $0x16" : "+a"(ax) : : "cc", "memory");
    return (char)ax;
}

static void write_out(const char *bytes, unsigned n)
{
    unsigned ax = 0x4000, bx = 1, cx = n, dx = offset_of(bytes);
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx) : : "cc", "memory");
}

static void set_vector(unsigned number, void (*handler)())
{
    unsigned ax = 0x2500 | number, dx = offset_of((const void *)handler);
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx) : : "cc", "memory");
}

static unsigned long get_vector(unsigned number)
{
    unsigned ax = 0x3500 | number, bx = 0, es = 0;
    asm volatile("int $0x21; movw %%es, %w2" : "+a"(ax), "+b"(bx), "=r"(es) : : "cc", "memory");
    return ((unsigned long)(es & 0xFFFF) << 16) | (bx & 0xFFFF);
}

[[noreturn]] static void end(unsigned status)
{
    unsigned ax = 0x4C00 | (status & 0xFF);
    asm volatile("int $0x21" : : "a"(ax));
    __builtin_unreachable();
}

[[noreturn]] static void stay_resident()
{
    unsigned paragraphs = (offset_of(resident_end) + 15) / 16;
    unsigned ax = 0x3100, dx = paragraphs;
    asm volatile("int $0x21" : : "a"(ax), "d"(dx));
    __builtin_unreachable();
}

// Copies text into out, ^M and the like standing for control keys.
static int decode(const char *text, int n, char *out, int room)
{
    int len = 0;
    for (int i = 0; i < n && len < room - 1; i++) {
        if (text[i] == '^' && i + 1 < n && text[i + 1] == '@')
            out[len++] = (char)CTRL_BREAK, i++;
        else if (text[i] == '^' && i + 1 < n)
            out[len++] = (char)(text[++i] & 0x1F);
        else
            out[len++] = text[i];
    }
    out[len] = '\0';
    return len;
}

extern "C" [[noreturn]] void dos_main()
{
    const char *tail;
    asm("movl $0x81, %0" : "=r"(tail));
    int length = *(tail - 1);
    bool resident = false, count = false;
    int ticks = 0;
    int i = 0;
    while (i < length && tail[i] != '\r') {
        if (tail[i] == ' ') {
            i++;
            continue;
        }
        if (tail[i] == '/' && (tail[i + 1] | 0x20) == 'b') {
            set_vector(0x18, int18_stand_in);
            resident = true;
            i += 2;
        } else if (tail[i] == '/' && (tail[i + 1] | 0x20) == 'c') {
            count = true;
            i += 2;
        } else if (tail[i] == '/' && (tail[i + 1] | 0x20) == 't') {
            i += 2;
            while (tail[i] >= '0' && tail[i] <= '9')
                ticks = ticks * 10 + (tail[i++] - '0');
        } else {
            break;
        }
    }
    int n = 0;
    while (i + n < length && tail[i + n] != '\r')
        n++;
    char keys[64];
    decode(tail + i, n, keys, sizeof keys);
    if (count) {
        unsigned left = 0;
        while (key_there()) {
            char c = take_key();
            write_out(&c, 1);
            left++;
        }
        end(left);
    }
    if (ticks > 0) {
        for (int k = 0; k < (int)sizeof keys; k++)
            later_keys[k] = keys[k];
        old_tick = get_vector(0x1C);
        ticks_left = (unsigned short)ticks;
        set_vector(0x1C, tick_handler);
        resident = true;
    } else {
        for (char *k = keys; *k; k++)
            put_key(*k);
    }
    if (resident)
        stay_resident();
    end(0);
}
