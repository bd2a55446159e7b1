/* A flat .COM program: one segment, loaded at offset 100h behind the PSP.
   Offsets here are offsets into the program's memory, the PSP at 0. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

/* The stack.  The deepest search is 37 levels (from an empty -p, names
   of one letter, as long as a level's path leaves room for a list line);
   STACK_SEARCH is what it may need: 9,630 bytes were measured, with its
   list written and failing at the deepest level (PROBE.COM in the DOS
   tests, which fail when it needs more).  STACK_MARGIN is for the
   interrupts, DOS and the resident programs that run on the program's
   stack: DOS keeps the caller's registers there, hardware interrupts and
   their hooks use it as they find it. */
STACK_SEARCH = 0x2800;
STACK_MARGIN = 0x400;
STACK_BYTES = DEFINED(STACK_BYTES) ? STACK_BYTES : STACK_SEARCH + STACK_MARGIN;

SECTIONS {
    . = 0x100;
    .text : { KEEP(*(.start)) KEEP(*(.start386)) KEEP(*(.resident)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __bss_start = .;
    .bss : { *(.bss .bss.*) *(COMMON) }
    __bss_end = .;
    /* The stack lies on top of the variables, and its top is the end of
       the memory the program keeps: growing down, it can only ever reach
       the program's own memory. */
    __stack_bottom = ALIGN(2);
    __stack_top = ALIGN(__stack_bottom + STACK_BYTES, 16);
    __memory_paragraphs = __stack_top / 16;
    ASSERT(__stack_top < 0x10000, "the program's memory must fit one segment")
    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) }
}
