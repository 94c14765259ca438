/* For the runner's tests: reads I2C1_CR1 twice and writes SPI1_CR1, blocks the board does not
 * model, then exits with status 0. Each block is named once on stderr; --strict fails the run. */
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
    ldr r1, =0x40005400          /* I2C1_CR1 */
    ldr r0, [r1]
    ldr r0, [r1]
    ldr r1, =0x40013000          /* SPI1_CR1 */
    str r0, [r1]
    movs r0, #0x18               /* SYS_EXIT */
    ldr r1, =0x20026             /* ApplicationExit */
    bkpt 0xAB
    b .
