/* Start-up of the flat .COM programs: DOS enters at offset 100h with CS,
   DS, ES and SS all the program's one segment and SP near its top. */
    .code16gcc
    .section .start, "ax"
    .globl _start
_start:
    cld
    /* Code built with -m16 addresses through ESP: its high half must be 0. */
    movzwl %sp, %esp
    /* Zero what the program expects to be zero. */
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    call dos_main
