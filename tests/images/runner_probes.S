/* For the runner's tests: what an RTOS port and a stock serial driver do on a Cortex-M0 that are
 * correct there and no finding in --strict mode. Reads VTOR (RAZ/WI on the M0: the vector table is
 * at 0) and ACTLR, enables USART1 at 115200 Bd from the 8 MHz HSI with LBDIE set but LINEN clear
 * (break detection, LIN mode only: the bit does nothing), prints the VTOR it read and exits 0. */
    .syntax unified
    .cpu cortex-m0
    .thumb

    .section .vectors, "a"
    .word 0x20002000
    .word _start

    .text
    .thumb_func
    .global _start
_start:
    ldr r1, =0xE000ED08          /* VTOR */
    ldr r4, [r1]
    str r4, [r1]                 /* written back as a port relocating the table would */
    ldr r1, =0xE000E008          /* ACTLR */
    ldr r0, [r1]
    ldr r1, =0x40021018          /* RCC_APB2ENR: USART1EN (bit 14) */
    ldr r0, [r1]
    movs r2, #1
    lsls r2, r2, #14
    orrs r0, r2
    str r0, [r1]
    ldr r1, =0x40013800          /* USART1 */
    movs r0, #0x40               /* CR2: LBDIE */
    str r0, [r1, #0x04]
    movs r0, #69                 /* BRR: 8 MHz / 115200 */
    str r0, [r1, #0x0C]
    movs r0, #0x09               /* CR1: UE, TE */
    str r0, [r1, #0x00]
    ldr r1, =vtor_text
    cmp r4, #0
    beq 1f
    ldr r1, =other_text
1:  movs r0, #0x04               /* SYS_WRITE0 */
    bkpt 0xAB
    movs r0, #0x20               /* SYS_EXIT_EXTENDED */
    ldr r1, =exit_block
    bkpt 0xAB
    b .

    .ltorg
    .align 2
exit_block: .word 0x20026, 0     /* ApplicationExit, status 0 */
vtor_text:  .asciz "VTOR 0\n"
other_text: .asciz "VTOR not 0\n"
