#pragma once
// What a peripheral raises towards the core: device interrupt lines into the NVIC, the NMI input
// and the system exceptions it may pend (SysTick).
namespace ksim {

class InterruptLines {
public:
    virtual ~InterruptLines() = default;
    // Level of device interrupt line `irq` (0..31): high keeps it pending while not active.
    virtual void set_irq_line(unsigned irq, bool high) = 0;
    // Pends a system exception by its exception number (15 = SysTick, 14 = PendSV).
    virtual void pend_exception(unsigned exception) = 0;
    // Level of the NMI input (exception 2): high keeps NMI pending while it is not active.
    virtual void set_nmi_line(bool high) {
        if (high) pend_exception(2);
    }
};

}  // namespace ksim
