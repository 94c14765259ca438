/* For the GDB tests: a BKPT the firmware left in (a debugger stops on it), then a read from an
 * address with nothing behind it, whose bus error makes a HardFault that a debugger is shown with
 * the faulting function's frame on the stack. */
#include <stdint.h>

void _start(void);
void HardFault_Handler(void);

__attribute__((section(".vectors"), used)) static const void* const vectors[] = {
    (const void*)0x20002000, (const void*)_start, (const void*)HardFault_Handler, (const void*)HardFault_Handler,
};

volatile uint32_t value_read;

__attribute__((noinline)) uint32_t read_register_at(uintptr_t address) { return *(volatile uint32_t*)address; }

void HardFault_Handler(void) {
    for (;;) {
    }
}

void _start(void) {
    __asm volatile("bkpt 0x01");
    value_read = read_register_at(0x60000000u);
    for (;;) {
    }
}
