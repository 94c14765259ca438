/* Busy-wait loops for the fast-forward tests, one scenario per run: the test puts its number in
 * r0 after reset. SysTick counts HCLK (8 MHz HSI) with LOAD = 999: a tick every 1000 cycles. Each
 * scenario waits for something in a loop, counts it in COUNT, and waits again, for ever.
 *
 * Loops that may be skipped to the next event:
 *   0 flag       a flag the SysTick handler sets
 *   1 dma        DMA channel 2's CNDTR while it feeds USART1's transmitter
 * Loops that must be interpreted:
 *   2 val        SysTick's current value (it follows time; TICKINT = 0, so no events at all)
 *   3 countflag  SysTick's COUNTFLAG (reading CTRL clears it; no events either)
 *   4 rdr        the flag, reading USART1's RDR on the way (the read clears RXNE)
 *   5 store      the flag, storing to SRAM on the way
 *   6 counter    the flag, counting iterations in a register
 *   8 unclocked  the flag, reading USART2's ISR on the way while its clock is off (each read is a
 *                finding)
 * And one that sleeps:
 *   7 sleep      WFI, woken by the tick; the handler logs SysTick's VAL on entry */
    .syntax unified
    .cpu cortex-m0
    .thumb

    .equ FLAG, 0x20000000
    .equ COUNT, 0x20000004
    .equ SCRATCH, 0x20000008
    .equ LOG_COUNT, 0x2000000C
    .equ LOG, 0x20000010          /* up to LOG_MAX words */
    .equ LOG_MAX, 32
    .equ SYST, 0xE000E010         /* CTRL, LOAD +4, VAL +8 */
    .equ RCC, 0x40021000
    .equ RCC_AHBENR, 0x14
    .equ RCC_APB2ENR, 0x18
    .equ GPIOA, 0x48000000
    .equ USART1, 0x40013800
    .equ USART2, 0x40004400
    .equ USART_ISR, 0x1C
    .equ USART_CR1, 0x00
    .equ USART_CR3, 0x08
    .equ USART_BRR, 0x0C
    .equ USART_RDR, 0x24
    .equ USART_TDR, 0x28
    .equ DMA1_CH2, 0x4002001C     /* CCR; CNDTR +4, CPAR +8, CMAR +12 */

    .section .vectors, "a"
    .word 0x20002000
    .word _start
    .rept 13
    .word hang
    .endr
    .word systick                 /* 15 */

    .text
    .thumb_func
hang:
    b hang

    .thumb_func
    .global _start
_start:
    ldr r7, =SYST
    ldr r1, =999
    str r1, [r7, #4]
    movs r1, #0
    str r1, [r7, #8]
    cmp r0, #2
    beq val
    cmp r0, #3
    beq countflag
    movs r1, #7                   /* ENABLE | TICKINT | CLKSOURCE */
    str r1, [r7]
    ldr r3, =FLAG
    cmp r0, #1
    beq dma
    cmp r0, #4
    beq rdr
    cmp r0, #5
    beq store
    cmp r0, #6
    beq counter
    cmp r0, #7
    beq sleep
    cmp r0, #8
    beq unclocked

    .global flag_wait
flag_wait:
    ldr r2, [r3]
    cmp r2, #0
    beq flag_wait
    .global flag_seen
flag_seen:
    bl next
    b flag_wait

dma:
    ldr r0, =RCC + RCC_AHBENR
    movs r2, #1                   /* DMAEN */
    bl set_bits
    bl usart1_clock
    ldr r5, =USART1
    movs r1, #69                  /* 8 MHz / 69: 115.9 kBd */
    str r1, [r5, #USART_BRR]
    movs r1, #0x80                /* DMAT */
    str r1, [r5, #USART_CR3]
    movs r1, #0x09                /* UE | TE */
    str r1, [r5, #USART_CR1]
    ldr r4, =DMA1_CH2
    ldr r1, =USART1 + USART_TDR
    str r1, [r4, #8]
    ldr r1, =message
    str r1, [r4, #12]
dma_send:
    movs r1, #0
    str r1, [r4]
    movs r1, #16
    str r1, [r4, #4]
    movs r1, #0x91                /* MINC | DIR (memory to peripheral) | EN */
    str r1, [r4]
dma_wait:
    ldr r1, [r4, #4]
    cmp r1, #0
    bne dma_wait
    bl next
    b dma_send

val:
    movs r1, #5                   /* ENABLE | CLKSOURCE, no interrupt */
    str r1, [r7]
val_low:
    ldr r1, [r7, #8]
    lsrs r1, r1, #9               /* wait for VAL < 512 */
    bne val_low
    bl next
val_high:
    ldr r1, [r7, #8]
    lsrs r1, r1, #9               /* then for the reload */
    beq val_high
    b val_low

countflag:
    movs r1, #5
    str r1, [r7]
countflag_wait:
    ldr r1, [r7]
    lsls r1, r1, #15              /* COUNTFLAG (bit 16) to N */
    bpl countflag_wait
    bl next
    b countflag_wait

rdr:
    ldr r0, =RCC + RCC_AHBENR
    ldr r2, =(1 << 17)            /* IOPAEN */
    bl set_bits
    bl usart1_clock
    ldr r0, =GPIOA                /* MODER: PA10 alternate function */
    ldr r2, =(2 << 20)
    bl set_bits
    ldr r0, =GPIOA + 0x24         /* AFRH: PA10 AF1 (USART1_RX) */
    ldr r2, =(1 << 8)
    bl set_bits
    ldr r5, =USART1
    movs r1, #69
    str r1, [r5, #USART_BRR]
    movs r1, #0x05                /* UE | RE */
    str r1, [r5, #USART_CR1]
    ldr r3, =FLAG
rdr_wait:
    ldr r1, [r5, #USART_RDR]
    movs r1, #0
    ldr r2, [r3]
    cmp r2, #0
    beq rdr_wait
    bl next
    b rdr_wait

store:
    str r4, [r3, #8]
    ldr r2, [r3]
    cmp r2, #0
    beq store
    bl next
    b store

counter:
    adds r4, #1
    ldr r2, [r3]
    cmp r2, #0
    beq counter
    bl next
    b counter

unclocked:
    ldr r5, =USART2
unclocked_wait:
    ldr r1, [r5, #USART_ISR]
    ldr r2, [r3]
    cmp r2, #0
    beq unclocked_wait
    bl next
    b unclocked_wait

sleep:
    wfi
    bl next
    b sleep

/* FLAG = 0, COUNT += 1; keeps r3 = FLAG. */
next:
    ldr r3, =FLAG
    movs r2, #0
    str r2, [r3]
    ldr r2, [r3, #4]
    adds r2, #1
    str r2, [r3, #4]
    bx lr

usart1_clock:
    ldr r0, =RCC + RCC_APB2ENR
    ldr r2, =(1 << 14)            /* USART1EN */
    /* falls through */

/* *r0 |= r2 (uses r1) */
set_bits:
    ldr r1, [r0]
    orrs r1, r2
    str r1, [r0]
    bx lr

/* SysTick: logs VAL as the handler sees it, then sets FLAG. */
    .thumb_func
systick:
    ldr r0, =SYST
    ldr r1, [r0, #8]
    ldr r0, =LOG_COUNT
    ldr r2, [r0]
    cmp r2, #LOG_MAX
    bhs 1f
    lsls r3, r2, #2
    adds r3, r0
    str r1, [r3, #4]
    adds r2, #1
    str r2, [r0]
1:  ldr r0, =FLAG
    movs r1, #1
    str r1, [r0]
    bx lr

    .ltorg
    .align 2
message:
    .ascii "fast-forward 16\n"
