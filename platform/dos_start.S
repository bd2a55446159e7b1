/* Start-up of the flat .COM programs.  DOS enters at offset 100h with CS,
   DS, ES and SS all the program's one segment, the PSP's, and SP near the
   top of that segment even where the block DOS gave is smaller (DOSBox
   starts every .COM at FFFEh).  So nothing past the image is touched, the
   stack included, until the block is known to hold what the program needs:
   the image, the variables and the stack of the deepest search
   (__memory_paragraphs, from dos_com.ld).

   Up to the CPU check the code is 8086 code (.arch refuses anything
   newer), so that an 8086, V30 or 286 gets to say why the program cannot
   run instead of running 32-bit code it cannot execute. */
#undef i386 /* the preprocessor's, which would hide the CPU's name */
    .code16
    .arch i8086
    .section .start, "ax"
    .globl _start
_start:
    /* An interrupt taken on the stack DOS gave would write past the block
       (at FFFEh, into the next block's header), so none is taken until the
       stack is inside the block. */
    cli
    cld
    movw %cs, %ax
    movw 2, %bx                 /* PSP offset 2: the segment just past the block */
    subw %ax, %bx               /* the block's size in paragraphs */
    cmpw $__memory_paragraphs, %bx
    jb no_memory
    movw $__stack_top, %sp      /* inside the block, above the variables */
    sti

    /* An 8086 or V30 keeps FLAGS bits 12-15 set; a 286 in real mode keeps
       them clear; a 386 lets some of them be set. */
    pushf
    popw %dx                    /* the flags as they were, to put back */
    movw %dx, %ax
    andw $0x0FFF, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    andw $0xF000, %ax
    cmpw $0xF000, %ax
    je old_cpu
    movw %dx, %ax
    orw $0xF000, %ax
    pushw %ax
    popf
    pushf
    popw %ax
    pushw %dx
    popf
    testw $0xF000, %ax
    jz old_cpu
    jmp start_386

no_memory:
    /* The message needs a stack in the block: its top, over the end of the
       image, which nothing needs any more.  DOS loaded the whole image into
       the block, so it is at least that large. */
    movb $4, %cl
    shlw %cl, %bx
    movw %bx, %sp
    sti
    movw $memory_text, %dx
    movw $memory_text_end - memory_text, %cx
    jmp fail
old_cpu:
    movw $cpu_text, %dx
    movw $cpu_text_end - cpu_text, %cx
fail:
    movw $2, %bx                /* the error stream */
    movb $0x40, %ah
    int $0x21
    movw $0x4C01, %ax
    int $0x21

    /* The texts end the 8086 part: what comes before them is code. */
    .globl start_texts
start_texts:
memory_text:
    .ascii "Error: Not enough memory\r\n"
memory_text_end:
cpu_text:
    .ascii "Error: A 386 or later is needed\r\n"
cpu_text_end:

/* From here on the CPU is a 386 and the block holds what is needed. */
    .arch i386
    .section .start386, "ax"
start_386:
    /* Code built with -m16 addresses through ESP: its high half must be 0. */
    movzwl %sp, %esp
    /* Keep only what is used, so other programs can have the rest; ES is
       the PSP.  Shrinking a block cannot fail, and the block is large
       enough either way. */
    movw $__memory_paragraphs, %bx
    movb $0x4A, %ah
    int $0x21
    /* Zero what the program expects to be zero. */
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    calll dos_main
