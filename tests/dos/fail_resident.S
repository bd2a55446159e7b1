/* FAIL.COM, a test helper for DOSBox: the INT 21h handler that stays
   resident (fail.cpp does the rest).  The next call of function
   fail_function comes back with the carry set and fail_code in AX, as DOS
   answers when a critical error is failed (code 83); every other call goes
   on to DOS. */
    .code16
    .section .resident, "ax"
    .globl int21_failing
int21_failing:
    cmpb $0, %cs:armed
    je 1f
    cmpb %cs:fail_function, %ah
    jne 1f
    movb $0, %cs:armed
    movw %cs:fail_code, %ax
    pushw %bp
    movw %sp, %bp
    orw $1, 6(%bp)              /* the carry in the flags IRET takes back */
    popw %bp
    iret
1:  ljmp *%cs:old_int21

    .globl old_int21, fail_function, fail_code, armed, resident_end
old_int21:     .long 0
fail_code:     .word 0
fail_function: .byte 0
armed:         .byte 0
resident_end:
