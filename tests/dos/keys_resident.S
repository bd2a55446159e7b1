/* KEYS.COM, a test helper for DOSBox: the parts that stay resident.  The
   program's start-up comes first in the image and these right after it,
   so keeping the image's first paragraphs keeps them.  keys.cpp does the
   rest. */
    .code16
    .section .resident, "ax"

/* A stand-in for the PC-98 keyboard BIOS function 05h, read a key
   without waiting: BH 1 and the key in AX if the buffer had one, BH 0
   otherwise.  Other functions do nothing. */
    .globl int18_stand_in
int18_stand_in:
    cmpb $0x05, %ah
    jne 2f
    movb $0x01, %ah
    int $0x16
    jz 1f
    movb $0x00, %ah
    int $0x16
    movb $1, %bh
    iret
1:  xorb %bh, %bh
2:  iret

/* On each timer tick: when the count of ticks runs out, puts the keys
   of later_keys into the BIOS buffer (FFh: a Ctrl-Break, as keys.cpp
   puts it), then goes on to the old handler. */
    .globl tick_handler
tick_handler:
    pushw %ds
    pushaw
    pushw %cs
    popw %ds
    cmpw $0, ticks_left
    je 4f
    decw ticks_left
    jnz 4f
    movw $later_keys, %si
3:  movb (%si), %cl
    testb %cl, %cl
    jz 4f
    xorb %ch, %ch
    cmpb $0xFF, %cl
    je 5f
    movb $0x05, %ah
    int $0x16
    incw %si
    jmp 3b
5:  xorb %cl, %cl
    movb $0x05, %ah
    int $0x16
    int $0x1b
    incw %si
    jmp 3b
4:  popaw
    popw %ds
    ljmp *%cs:old_tick

    .globl ticks_left, old_tick, later_keys, resident_end
ticks_left: .word 0
old_tick:   .long 0
later_keys: .fill 64, 1, 0
resident_end:
