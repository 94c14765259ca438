/* For the runner's tests: SYSCLK from the PLL on the crystal (x6, 48 MHz) with the clock security
 * system on, then asleep. When kelvane-sim fails the crystal (--hse-fail-at) the NMI handler must
 * find CSSF, clear it with CSSC and find SYSCLK back on the HSI: it says so and exits with status
 * 0, or with 1 when anything is off. */
    .syntax unified
    .cpu cortex-m0
    .thumb

    .equ RCC, 0x40021000         /* CR 0x00, CFGR 0x04, CIR 0x08 */
    .equ FLASH_ACR, 0x40022000

    .section .vectors, "a"
    .word 0x20002000
    .word _start
    .word nmi
    .word fail                   /* HardFault */

    .text
    .thumb_func
    .global _start
_start:
    ldr r0, =RCC
    ldr r1, [r0]
    ldr r2, =(1 << 16) | (1 << 19)  /* HSEON, CSSON */
    orrs r1, r2
    str r1, [r0]
1:  ldr r1, [r0]
    lsrs r1, r1, #18             /* HSERDY into C */
    bcc 1b
    ldr r3, =FLASH_ACR
    movs r1, #0x11               /* PRFTBE, LATENCY = 1 */
    str r1, [r3]
    ldr r1, =(1 << 16) | (4 << 18)  /* PLLSRC = HSE, PLLMUL = x6 */
    str r1, [r0, #4]
    ldr r1, [r0]
    ldr r2, =(1 << 24)           /* PLLON */
    orrs r1, r2
    str r1, [r0]
2:  ldr r1, [r0]
    lsrs r1, r1, #26             /* PLLRDY into C */
    bcc 2b
    ldr r1, [r0, #4]
    movs r2, #2                  /* SW = PLL */
    orrs r1, r2
    str r1, [r0, #4]
3:  ldr r1, [r0, #4]
    movs r2, #0xC
    ands r1, r2
    cmp r1, #0x8                 /* SWS = PLL */
    bne 3b
idle:
    wfi
    b idle

    .thumb_func
nmi:
    ldr r0, =RCC
    ldr r1, [r0, #8]
    movs r2, #0x80               /* CSSF */
    tst r1, r2
    beq fail
    ldr r1, =(1 << 23)           /* CSSC */
    str r1, [r0, #8]
    ldr r1, [r0, #8]
    tst r1, r2
    bne fail
    ldr r1, [r0, #4]
    movs r2, #0xC                /* SWS: the HSI is 0 */
    tst r1, r2
    bne fail
    movs r0, #0x04               /* SYS_WRITE0 */
    ldr r1, =text
    bkpt 0xAB
    movs r0, #0x20               /* SYS_EXIT_EXTENDED */
    ldr r1, =pass_block
    bkpt 0xAB
    .thumb_func
fail:
    movs r0, #0x20
    ldr r1, =fail_block
    bkpt 0xAB
    b .

    .ltorg
    .align 2
pass_block: .word 0x20026, 0     /* ApplicationExit, status 0 */
fail_block: .word 0x20026, 1
text:       .asciz "CSS: back on the HSI\n"
