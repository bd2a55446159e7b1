/* A flat .COM program: one segment, loaded at offset 100h behind the PSP.
   Offsets here are offsets into the program's memory, the PSP at 0. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

/* The stack of the deepest search and what it calls, with a margin for
   the interrupts and resident programs that run on it. */
STACK_BYTES = DEFINED(STACK_BYTES) ? STACK_BYTES : 0x3000;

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
