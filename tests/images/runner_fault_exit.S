/* For the runner's tests: an undefined instruction whose HardFault handler is the image's own: it
 * prints a line and exits through semihosting with status 5, which kelvane-sim must hand on. */
    .syntax unified
    .cpu cortex-m0
    .thumb

    .section .vectors, "a"
    .word 0x20002000
    .word _start
    .word spin                   /* NMI */
    .word hard_fault

    .text
    .thumb_func
    .global _start
_start:
    udf #0

    .thumb_func
hard_fault:
    movs r0, #0x04               /* SYS_WRITE0 */
    ldr r1, =text
    bkpt 0xAB
    movs r0, #0x20               /* SYS_EXIT_EXTENDED */
    ldr r1, =exit_block
    bkpt 0xAB
    .thumb_func
spin:
    b .

    .ltorg
    .align 2
exit_block: .word 0x20026, 5     /* ApplicationExit, status 5 */
text:       .asciz "fault handled\n"
