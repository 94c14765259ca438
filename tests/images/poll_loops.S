/* Busy-wait loops for the fast-forward tests, one scenario per run: the test puts its number in
 * r0 after reset. SysTick counts HCLK (8 MHz HSI) with LOAD = 999: a tick every 1000 cycles. Each
 * scenario waits for something in a loop, counts it in COUNT, and waits again, for ever.
 *
 * Loops that may be skipped to the next event:
 *   0 flag       a flag the SysTick handler sets
 *   1 dma        DMA channel 2's CNDTR while it feeds USART1's transmitter
 *   9 tim_flag   TIM6's UIF, an update every 2500 cycles with UIE set (its line is not enabled
 *                in the NVIC): the timer has an event at each update. CNT, read once the flag
 *                is seen, goes to TLOG
 *  11 adc_eoc    the ADC's ADRDY, then EOC of VREFINT conversions started one by one
 * Loops that must be interpreted:
 *   2 val        SysTick's current value (it follows time; TICKINT = 0, so no events at all)
 *   3 countflag  SysTick's COUNTFLAG (reading CTRL clears it; no events either)
 *   4 rdr        the flag, reading USART1's RDR on the way (the read clears RXNE)
 *   5 store      the flag, storing to SRAM on the way
 *   8 unclocked  the flag, reading USART2's ISR on the way while its clock is off (each read is a
 *                finding)
 *  10 tim_free   TIM6's UIF as in 9 but with UIE clear: nothing waits for the update, the timer
 *                has no event and the flag is found set only when SR is read
 *  12 tim_cnt    TIM6's CNT (it follows time), UIE set as in 9
 * Counting loops, skipped to the iteration in which their exit or the next event falls:
 *   6 counter         the flag, counting iterations in a register
 *  13 delay_down      a countdown from 5000 (SUBS/BNE)
 *  14 delay_up        a counter to 6000 around a NOP, unsigned (BLO)
 *  15 wrap_unsigned   a counter by 7 from 0xFFFFF000 through 0 to 0xB58 (BNE)
 *  16 signed_up       a counter from -4000 to 100, signed (BLT)
 *  17 kept_counter    the flag, the polls counted in a word on the stack, limit 1e6; the count
 *                     at the exit goes to TLOG
 *  18 dma_counted     DMA channel 2's CNDTR as in 1, the polls counted in a register (to TLOG)
 *  19 timeout_expires the flag with a limit of 100 polls, which ends the loop first
 * Counting loops that must be interpreted:
 *  20 counted_val     SysTick's VAL (it follows time), the polls counted
 *  21 store_pointer   the flag, storing to SRAM through a pointer that steps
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
    .equ TLOG_COUNT, 0x20000100
    .equ TLOG, 0x20000104         /* up to LOG_MAX words */
    .equ SYST, 0xE000E010         /* CTRL, LOAD +4, VAL +8 */
    .equ RCC, 0x40021000
    .equ RCC_AHBENR, 0x14
    .equ RCC_APB2ENR, 0x18
    .equ RCC_APB1ENR, 0x1C
    .equ TIM6, 0x40001000
    .equ TIM_CR1, 0x00
    .equ TIM_DIER, 0x0C
    .equ TIM_SR, 0x10
    .equ TIM_CNT, 0x24
    .equ TIM_ARR, 0x2C
    .equ ADC, 0x40012400
    .equ ADC_ISR, 0x00
    .equ ADC_CR, 0x08
    .equ ADC_CFGR2, 0x10
    .equ ADC_SMPR, 0x14
    .equ ADC_CHSELR, 0x28
    .equ ADC_DR, 0x40
    .equ ADC_CCR, 0x40012708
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
    cmp r0, #9
    bhs more

    .global flag_wait
flag_wait:
    ldr r2, [r3]
    cmp r2, #0
    beq flag_wait
    .global flag_seen
flag_seen:
    bl next
    b flag_wait

more:                             /* 9 to 12 */
    cmp r0, #13
    blo 3f
    b counting
3:  movs r6, #1                   /* UIE */
    cmp r0, #10
    bne 1f
    movs r6, #0
1:  cmp r0, #11
    bne 2f
    b adc
2:  cmp r0, #12
    bne tim_flag
    b tim_cnt

dma:
    bl dma_setup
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

tim_flag:
    bl tim6_start
tim_flag_wait:
    ldr r1, [r5, #TIM_SR]
    lsrs r1, r1, #1               /* UIF to C */
    bcc tim_flag_wait
    ldr r1, [r5, #TIM_CNT]        /* how long after the update the loop saw it */
    bl tlog
    movs r1, #0
    str r1, [r5, #TIM_SR]
    bl next
    b tim_flag_wait

tim_cnt:
    bl tim6_start
tim_cnt_low:
    ldr r1, [r5, #TIM_CNT]
    lsrs r1, r1, #11              /* wait for CNT < 2048 */
    bne tim_cnt_low
    bl next
tim_cnt_high:
    ldr r1, [r5, #TIM_CNT]
    lsrs r1, r1, #11              /* then for 2048 and up */
    beq tim_cnt_high
    b tim_cnt_low

adc:
    ldr r0, =RCC + RCC_APB2ENR
    ldr r2, =(1 << 9)             /* ADCEN */
    bl set_bits
    ldr r5, =ADC
    ldr r1, =(2 << 30)            /* CKMODE: PCLK/4 */
    str r1, [r5, #ADC_CFGR2]
    movs r1, #7                   /* 239.5 cycles of sampling */
    str r1, [r5, #ADC_SMPR]
    ldr r1, =(1 << 17)            /* VREFINT */
    str r1, [r5, #ADC_CHSELR]
    ldr r0, =ADC_CCR
    ldr r1, =(1 << 22)            /* VREFEN */
    str r1, [r0]
    movs r1, #1                   /* ADEN */
    str r1, [r5, #ADC_CR]
adc_ready:
    ldr r1, [r5, #ADC_ISR]
    lsrs r1, r1, #1               /* ADRDY to C */
    bcc adc_ready
adc_start:
    movs r1, #4                   /* ADSTART */
    str r1, [r5, #ADC_CR]
adc_wait:
    ldr r1, [r5, #ADC_ISR]
    lsrs r1, r1, #3               /* EOC to C */
    bcc adc_wait
    ldr r1, [r5, #ADC_DR]         /* clears EOC */
    bl next
    b adc_start

counting:                         /* 13 to 21: r0 - 13 indexes the table */
    subs r0, #13
    lsls r0, r0, #2
    adr r1, counting_table
    ldr r1, [r1, r0]
    bx r1
    .align 2
counting_table:
    .word delay_down + 1, delay_up + 1, wrap_unsigned + 1, signed_up + 1, kept_counter + 1
    .word dma_counted + 1, timeout_expires + 1, counted_val + 1, store_pointer + 1

delay_down:                       /* 13: a countdown, SUBS/BNE */
    ldr r4, =5000
    .global countdown_pass
countdown_pass:
    subs r4, #1
    bne countdown_pass
    bl next
    b delay_down

delay_up:                         /* 14: a counter up to a bound, with a NOP, unsigned */
    movs r4, #0
    ldr r6, =6000
1:  nop
    adds r4, #1
    cmp r4, r6
    blo 1b
    bl next
    b delay_up

wrap_unsigned:                    /* 15: a counter by 7 through 2^32 to a bound past it */
    ldr r4, =0xFFFFF000
    ldr r6, =0x00000B58           /* 0xFFFFF000 + 7 * 1000, wrapped */
1:  adds r4, #7
    cmp r4, r6
    bne 1b
    bl next
    b wrap_unsigned

signed_up:                        /* 16: from -4000 up to 100, signed (unsigned it would not run) */
    ldr r4, =-4000
    movs r6, #100
1:  adds r4, #1
    cmp r4, r6
    blt 1b
    bl next
    b signed_up

kept_counter:                     /* 17: the flag, polls counted in a word on the stack (limit 1e6) */
    sub sp, #8
    ldr r6, =1000000
2:  movs r1, #0
    str r1, [sp, #4]
1:  ldr r2, [r3]
    cmp r2, #0
    bne 3f
    ldr r1, [sp, #4]
    cmp r1, r6
    beq 3f
    adds r1, #1
    str r1, [sp, #4]
    b 1b
3:  ldr r1, [sp, #4]
    bl tlog
    ldr r3, =FLAG
    bl next
    b 2b

dma_counted:                      /* 18: DMA channel 2's CNDTR as in 1, the polls counted in r5 */
    bl dma_setup
1:  movs r1, #0
    str r1, [r4]
    movs r1, #16
    str r1, [r4, #4]
    movs r1, #0x91
    str r1, [r4]
    movs r5, #0
2:  ldr r1, [r4, #4]
    adds r5, #1
    cmp r1, #0
    bne 2b
    mov r1, r5
    bl tlog
    bl next
    b 1b

timeout_expires:                  /* 19: the flag with a limit of 100 polls, which ends first */
    movs r6, #100
2:  movs r4, #0
1:  ldr r2, [r3]
    cmp r2, #0
    bne 3f
    adds r4, #1
    cmp r4, r6
    bne 1b
3:  bl next
    b 2b

counted_val:                      /* 20: SysTick's VAL (it follows time), the polls counted */
    movs r4, #0
1:  adds r4, #1
    ldr r1, [r7, #8]
    lsrs r1, r1, #9
    bne 1b
    bl next
2:  ldr r1, [r7, #8]
    lsrs r1, r1, #9
    beq 2b
    b counted_val

store_pointer:                    /* 21: the flag, storing through a pointer that steps */
    ldr r5, =SCRATCH + 0x100
    mov r6, r5
    adds r6, #128
1:  str r4, [r5]
    adds r5, #4
    cmp r5, r6
    bne 2f
    subs r5, #128
2:  ldr r2, [r3]
    cmp r2, #0
    beq 1b
    bl next
    b 1b

/* DMA channel 2 feeding USART1's transmitter (r4 = the channel, r5 = USART1). */
dma_setup:
    push {lr}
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
    pop {pc}

    .ltorg

/* FLAG = 0, COUNT += 1; keeps r3 = FLAG. */
next:
    ldr r3, =FLAG
    movs r2, #0
    str r2, [r3]
    ldr r2, [r3, #4]
    adds r2, #1
    str r2, [r3, #4]
    bx lr

/* TIM6 counting HCLK with ARR = 2499 and DIER = r6; r5 = TIM6. */
tim6_start:
    push {lr}
    ldr r0, =RCC + RCC_APB1ENR
    movs r2, #0x10                /* TIM6EN */
    bl set_bits
    ldr r5, =TIM6
    ldr r1, =2499                 /* not a multiple of the tick: the two drift apart */
    str r1, [r5, #TIM_ARR]
    str r6, [r5, #TIM_DIER]
    movs r1, #1                   /* CEN */
    str r1, [r5, #TIM_CR1]
    pop {pc}

/* Appends r1 to TLOG (uses r0, r2, r3). */
tlog:
    ldr r0, =TLOG_COUNT
    ldr r2, [r0]
    cmp r2, #LOG_MAX
    bhs 1f
    lsls r3, r2, #2
    adds r3, r0
    str r1, [r3, #4]
    adds r2, #1
    str r2, [r0]
1:  bx lr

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
