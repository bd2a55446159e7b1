/* PROBE.COM, a test helper for DOSBox: KEPLUAT.COM, linked whole behind
   this probe, which measures how deep the program's stack goes.  Before
   the program's own start-up it takes INT 21h.  When the start-up gives
   back memory (function 4Ah) the stack is in place, and the probe fills
   the stack's memory below it with a pattern; when the program ends
   (function 4Ch), the probe finds the deepest byte the stack has changed
   and writes "STACK n" to standard output: n bytes below the stack's top.
   A stack that ran into the variables below shows as all of it. */
    .code16
    .section .start, "ax"
probe_start:
    movw $0x3521, %ax
    int $0x21
    movw %bx, %cs:old_int21
    movw %es, %cs:old_int21 + 2
    pushw %cs
    popw %es
    movw $0x2521, %ax
    movw $probe_int21, %dx
    int $0x21
    jmp _start

probe_int21:
    cmpb $0x4A, %ah
    je paint
    cmpb $0x4C, %ah
    je measure
    ljmp *%cs:old_int21

paint:
    pushw %ax
    pushw %cx
    pushw %di
    pushw %es
    pushw %cs
    popw %es
    movw $__stack_bottom, %di
    movw %sp, %cx
    subw $32, %cx               /* what this handler still needs */
    subw %di, %cx
    movb $0xA7, %al
    cld
    rep stosb
    popw %es
    popw %di
    popw %cx
    popw %ax
    ljmp *%cs:old_int21

measure:
    pushw %ax
    pushw %cs
    popw %ds
    movw $__stack_bottom, %si
1:  cmpb $0xA7, (%si)
    jne 2f
    incw %si
    cmpw $__stack_top, %si
    jb 1b
2:  movw $__stack_top, %ax
    subw %si, %ax
    movw $digits_end, %di
    movw $10, %bx
3:  xorw %dx, %dx
    divw %bx
    addb $'0', %dl
    decw %di
    movb %dl, (%di)
    testw %ax, %ax
    jnz 3b
    movw $stack_text, %dx
    movw $stack_text_end - stack_text, %cx
    call write_out
    movw %di, %dx
    movw $digits_end + 2, %cx   /* the digits and the line end */
    subw %di, %cx
    call write_out
    movw $0x2521, %ax           /* give INT 21h back before the program ends */
    ldsw %cs:old_int21, %dx
    pushf
    lcall *%cs:old_int21
    pushw %cs
    popw %ds
    popw %ax
    ljmp *%cs:old_int21

/* Writes CX bytes at DX to standard output, past this handler. */
write_out:
    movw $1, %bx
    movb $0x40, %ah
    pushf
    lcall *%cs:old_int21
    ret

old_int21:  .long 0
stack_text: .ascii "\r\nSTACK "
stack_text_end:
digits:     .ascii "00000"
digits_end: .ascii "\r\n"
