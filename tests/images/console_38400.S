/* For the runner's tests: prints a line on USART1 (PA9, AF1) at 38400 Bd from the 8 MHz HSI
 * (BRR 208: 38462 Bd), waits for the last frame to leave and exits with status 0. The terminal
 * listens at 115200 Bd unless told otherwise. */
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
    ldr r1, =0x40021014          /* RCC_AHBENR: IOPAEN (bit 17) */
    ldr r0, [r1]
    ldr r2, =(1 << 17)
    orrs r0, r2
    str r0, [r1]
    ldr r1, =0x40021018          /* RCC_APB2ENR: USART1EN (bit 14) */
    ldr r0, [r1]
    ldr r2, =(1 << 14)
    orrs r0, r2
    str r0, [r1]
    ldr r1, =0x48000000          /* GPIOA */
    ldr r0, [r1]                 /* MODER: PA9 alternate function */
    ldr r2, =(3 << 18)
    bics r0, r2
    ldr r2, =(2 << 18)
    orrs r0, r2
    str r0, [r1]
    ldr r0, [r1, #0x24]          /* AFRH: PA9 AF1 */
    movs r2, #0xF0
    bics r0, r2
    movs r2, #0x10
    orrs r0, r2
    str r0, [r1, #0x24]
    ldr r1, =0x40013800          /* USART1 */
    movs r0, #208                /* BRR */
    str r0, [r1, #0x0C]
    movs r0, #0x09               /* CR1: UE, TE */
    str r0, [r1, #0x00]
    ldr r3, =text
next:
    ldrb r0, [r3]
    cmp r0, #0
    beq done
1:  ldr r2, [r1, #0x1C]          /* ISR: TXE (bit 7) */
    lsls r2, r2, #24
    bpl 1b
    str r0, [r1, #0x28]          /* TDR */
    adds r3, r3, #1
    b next
done:
1:  ldr r2, [r1, #0x1C]          /* ISR: TC (bit 6) */
    lsls r2, r2, #25
    bpl 1b
    movs r0, #0x20               /* SYS_EXIT_EXTENDED */
    ldr r1, =exit_block
    bkpt 0xAB
    b .

    .ltorg
    .align 2
exit_block: .word 0x20026, 0     /* ApplicationExit, status 0 */
text:       .asciz "slow console 38400\r\n"
