// MCB.COM, a test helper for DOSBox: takes memory away from the programs
// run after it, and checks DOS's chain of memory blocks after them.
//
//   MCB /En  stays resident with all memory but one free block of n
//            paragraphs (n < 4094), the block the next program gets.
//            Right above it lie blocks of the helper's own, the first
//            filled with a pattern; below it a little free memory, where
//            DOS puts the next program's copy of the environment.
//   MCB      writes the chain of memory blocks to standard output, a line
//            a block, and whether the pattern above is whole; the exit
//            status is 1 when the chain is broken or the pattern changed.
#include "helper.h"

namespace {

const char signature[16] = "EATEN BY MCB   "; // the first paragraph of the block above
const unsigned char pattern = 0xE5;            // every other byte of it
// Paragraphs below the next program's FFFEh left to an interrupt taken on
// that stack: its frame and its handler's pushes were seen to reach the
// paragraph at FFE0h once in a few hundred runs; 256 bytes leave room for
// a handler that pushes more.
const unsigned STACK_REACH = 16;

// A block of paragraphs from DOS: its segment, 0 when there is none.
unsigned allocate(unsigned paragraphs)
{
    dos_regs r = {0x4800, paragraphs, 0, 0, 0};
    return dos_call(r) ? 0 : r.ax;
}

// The largest block DOS could give, in paragraphs.
unsigned largest_free()
{
    dos_regs r = {0x4800, 0xFFFF, 0, 0, 0};
    dos_call(r);
    return r.bx;
}

void release(unsigned segment)
{
    dos_regs r = {0x4900, 0, 0, 0, segment};
    dos_call(r);
}

[[noreturn]] void fail(const char *why)
{
    write_text("MCB: ");
    write_text(why);
    write_text("\r\n");
    end(2);
}

void resize(unsigned segment, unsigned paragraphs)
{
    dos_regs r = {0x4A00, paragraphs, 0, 0, segment};
    dos_call(r);
}

// The block left free starts at segment a, and the next program's PSP
// with it.  DOSBox starts a .COM's stack at FFFEh whatever the size of its
// block, and its loader writes a word there.  A timer interrupt can also
// come before the program's first instruction: its frame, and what its
// handler pushes, go below FFFEh, out of the program's block, and no
// program can keep them out.  So the block above reaches to a + 1000h,
// where no 16-bit offset of the program reaches, and its top STACK_REACH
// paragraphs are not patterned.  Everything else the program could reach
// with its offsets is.
[[noreturn]] void eat(unsigned leave)
{
    if (leave + 2 + STACK_REACH >= 0xFFF)
        fail("the free block must be smaller than 64 KB");
    // A paragraph of our own keeps the memory this helper gives back on
    // going resident (where DOS puts the next program's environment) apart
    // from the block left free.  It must come right after the helper's
    // block, so it is cut from the largest block, which begins there.
    unsigned separator = allocate(largest_free());
    if (!separator)
        fail("no memory for the separator");
    resize(separator, 1);
    unsigned left = allocate(leave);
    if (!left || left != separator + 2)
        fail("less free memory than asked to leave");
    unsigned size = 0x1000 - leave - 1;
    unsigned above = allocate(size);
    if (!above || above != left + leave + 1 || !allocate(largest_free()))
        fail("too little memory above the free block");
    for (unsigned p = 0; p < size - STACK_REACH; p++)
        for (unsigned i = 0; i < 16; i++)
            poke(above + p, i, p == 0 ? (unsigned char)signature[i] : pattern);
    release(left);
    dos_regs r = {0x3100, 0, 0, 16, 0}; // keep the PSP alone: nothing of ours runs
    dos_call(r);
    end(2);
}

bool is_eaten(unsigned segment)
{
    for (unsigned i = 0; i < 16; i++)
        if (peek(segment, i) != (unsigned char)signature[i])
            return false;
    return true;
}

// The first paragraph of block segment (size paragraphs) that is no longer
// the pattern, or size when all are.
unsigned first_changed(unsigned segment, unsigned size)
{
    for (unsigned p = 1; p < size - STACK_REACH; p++)
        for (unsigned i = 0; i < 16; i++)
            if (peek(segment + p, i) != pattern)
                return p;
    return size;
}

[[noreturn]] void walk()
{
    dos_regs r = {0x5200, 0, 0, 0, 0};
    dos_call(r); // ES:BX: DOS's list of lists; the first block's segment is before it
    unsigned mcb = peek_word(r.es, r.bx - 2);
    bool broken = false;
    for (int blocks = 0;; blocks++) {
        unsigned char type = peek(mcb, 0);
        unsigned owner = peek_word(mcb, 1), size = peek_word(mcb, 3);
        write_hex(mcb, 4);
        if ((type != 'M' && type != 'Z') || blocks == 1000) {
            write_text(" broken chain\r\n");
            end(1);
        }
        write_text(type == 'M' ? " M " : " Z ");
        write_hex(owner, 4);
        write_text(" ");
        write_hex(size, 4);
        if (owner != 0 && size > 0 && is_eaten(mcb + 1)) {
            unsigned changed = first_changed(mcb + 1, size);
            if (changed == size) {
                write_text(" pattern whole");
            } else {
                write_text(" pattern changed at paragraph ");
                write_hex(changed, 4);
                broken = true;
            }
        }
        write_text("\r\n");
        if (type == 'Z')
            break;
        mcb += size + 1;
    }
    end(broken ? 1 : 0);
}

} // namespace

extern "C" [[noreturn]] void dos_main()
{
    int length;
    const char *tail = command_tail(&length);
    int i = 0;
    skip_blanks(tail, length, &i);
    if (i + 1 < length && tail[i] == '/' && (tail[i + 1] | 0x20) == 'e') {
        i += 2;
        eat((unsigned)read_number(tail, length, &i, 10));
    }
    walk();
}
