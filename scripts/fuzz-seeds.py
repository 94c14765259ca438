#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into tests/fuzz/seeds (run after `make sim`).

elf_loader: the small test images linked without page padding, with and without symbols, and the
firmware image without its debug sections. core: flash images of the same programs and of the
firmware. peripherals: register sequences that bring up each block the way firmware does.
gdb: client sessions against the firmware. temperature_profile seeds are plain text files kept
by hand. Arguments name the targets to write (default: all but gdb's need the firmware built).
"""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEEDS = os.path.join(ROOT, "tests", "fuzz", "seeds")
IMAGES = ["loader_probe", "runner_exit", "core_semihosting", "core_exceptions", "runner_fault"]
FIRMWARE = os.path.join(ROOT, "build", "firmware", "kelvane.elf")


def run(*cmd):
    subprocess.run(cmd, check=True)


def write(target, name, data):
    os.makedirs(os.path.join(SEEDS, target), exist_ok=True)
    with open(os.path.join(SEEDS, target, name), "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def images():
    with tempfile.TemporaryDirectory() as tmp:
        for stem in IMAGES:
            elf = os.path.join(tmp, stem + ".elf")
            obj = os.path.join(tmp, stem + ".o")  # named, so the symbol table is the same every time
            flags = ["-mcpu=cortex-m0", "-mthumb", "-Os", "-nostdlib", "-nostartfiles", "-ffreestanding"]
            run("arm-none-eabi-gcc", *flags, "-c", "-o", obj, os.path.join(ROOT, "tests", "images", stem + ".S"))
            run("arm-none-eabi-gcc", *flags, "-Wl,-n", "-T", os.path.join(ROOT, "tests", "images", "image.ld"),
                "-o", elf, obj)
            write("elf_loader", stem + ".elf", read(elf))
            run("arm-none-eabi-strip", "-o", elf + ".s", elf)
            write("elf_loader", stem + "_stripped.elf", read(elf + ".s"))
            run("arm-none-eabi-objcopy", "-O", "binary", elf, elf + ".bin")
            write("core", stem + ".bin", read(elf + ".bin"))
        run("arm-none-eabi-objcopy", "--strip-debug", FIRMWARE, os.path.join(tmp, "kelvane.elf"))
        write("elf_loader", "kelvane.elf", read(os.path.join(tmp, "kelvane.elf")))
        run("arm-none-eabi-objcopy", "-O", "binary", FIRMWARE, os.path.join(tmp, "kelvane.bin"))
        write("core", "kelvane.bin", read(os.path.join(tmp, "kelvane.bin")))


# Operations of the peripherals target (tests/fuzz/targets/peripherals.cpp).
W1, W2, W4 = 0x00, 0x10, 0x20
RCC, GPIOA, USART1, USART2, DMA = 0x40021000, 0x48000000, 0x40013800, 0x40004400, 0x40020000
SYSTICK, NVIC_ISER = 0xE000E010, 0xE000E100


def rd(addr, width=W4):
    return struct.pack("<BI", 0 | width, addr)


def wr(addr, value, width=W4):
    return struct.pack("<BII", 1 | width, addr, value)


def setb(addr, bits, width=W4):
    return struct.pack("<BII", 2 | width, addr, bits)


def clearb(addr, bits, width=W4):
    return struct.pack("<BII", 3 | width, addr, bits)


def wait_us(us):
    # (count + 1) << shift ns
    ns, shift = us * 1000, 0
    while ns > 256:
        ns >>= 1
        shift += 1
    return struct.pack("<BBB", 4, shift, ns - 1)


def typed(text):
    return b"".join(struct.pack("<BB", 5, c) for c in text)


def sensor(action):
    return struct.pack("<BB", 6, action)


def fill(offset, data):
    return b"".join(struct.pack("<BHBB", 7, offset + i, 1, b) for i, b in enumerate(data))


def slots(data):
    """1-Wire slot bytes of `data` at 115200 Bd: 0xFF writes (or reads) a 1, 0x00 writes a 0."""
    return bytes(0xFF if (byte >> bit) & 1 else 0x00 for byte in data for bit in range(8))


def dma_channel(ch, par, mar, count, ccr):
    base = DMA + 0x08 + 0x14 * (ch - 1)
    return clearb(base, 1) + wr(base + 0x08, par) + wr(base + 0x0C, mar) + wr(base + 0x04, count) + wr(base, ccr)


def onewire_transaction(tx, rx_count):
    """Reset and presence at 9600 Bd, then `tx` and `rx_count` read slots by DMA at 115200 Bd."""
    out = (wr(USART2 + 0x00, 0) + wr(USART2 + 0x0C, 833) + wr(USART2 + 0x00, 0x0D)
           + wr(USART2 + 0x28, 0xF0) + wait_us(2500) + rd(USART2 + 0x24)  # an idle frame, then the pulse
           + wr(USART2 + 0x00, 0) + wr(USART2 + 0x0C, 69) + wr(USART2 + 0x00, 0x0D))
    slot_bytes = slots(tx) + b"\xff" * rx_count
    n = len(slot_bytes)
    out += fill(0, slot_bytes)
    out += dma_channel(5, USART2 + 0x24, 0x20000400, n, 0x83)  # RX: MINC TCIE EN
    out += dma_channel(4, USART2 + 0x28, 0x20000000, n, 0x93)  # TX: MINC DIR TCIE EN
    return out + wait_us(n * 90 + 200) + rd(DMA)


def usart_pins():
    return (setb(RCC + 0x14, 1 << 17)                      # IOPAEN
            + setb(GPIOA + 0x00, (2 << 4) | (2 << 18) | (2 << 20))  # PA2, PA9, PA10 alternate
            + setb(GPIOA + 0x04, 1 << 2)                   # PA2 open drain
            + setb(GPIOA + 0x20, 1 << 8)                   # PA2 AF1
            + setb(GPIOA + 0x24, (1 << 4) | (1 << 8)))     # PA9, PA10 AF1


def peripherals():
    seeds = {}
    seeds["console"] = (usart_pins() + setb(RCC + 0x18, 1 << 14) + wr(USART1 + 0x0C, 69)
                        + wr(USART1 + 0x00, 0x2D)           # UE TE RE RXNEIE
                        + wr(USART1 + 0x28, ord("K"), W1) + wait_us(200) + rd(USART1 + 0x1C)
                        + typed(b"hi") + wait_us(300) + rd(USART1 + 0x24, W2) + rd(USART1 + 0x1C)
                        + setb(NVIC_ISER, 1 << 27) + typed(b"!") + wait_us(200))
    seeds["onewire_dma"] = (usart_pins() + setb(RCC + 0x1C, 1 << 17) + setb(RCC + 0x14, 1)
                            + wr(USART2 + 0x08, 0x08)       # HDSEL
                            + wr(USART2 + 0x0C, 833) + wr(USART2 + 0x00, 0x0D)
                            + wr(USART2 + 0x28, 0xF0) + wait_us(1500) + rd(USART2 + 0x24)
                            + wr(USART2 + 0x00, 0) + wr(USART2 + 0x0C, 69) + wr(USART2 + 0x08, 0xC8)
                            + wr(USART2 + 0x00, 0x0D)
                            + wr(DMA + 0x08 + 0x14 * 4 + 0x08, USART2 + 0x24)  # channel 5 CPAR: RDR
                            + wr(DMA + 0x08 + 0x14 * 4 + 0x0C, 0x20000100)
                            + wr(DMA + 0x08 + 0x14 * 4 + 0x04, 8)
                            + wr(DMA + 0x08 + 0x14 * 4 + 0x00, 0x83)           # MINC TCIE EN
                            + wr(DMA + 0x08 + 0x14 * 3 + 0x08, USART2 + 0x28)  # channel 4 CPAR: TDR
                            + wr(DMA + 0x08 + 0x14 * 3 + 0x0C, 0x20000000)
                            + wr(DMA + 0x08 + 0x14 * 3 + 0x04, 8)
                            + wr(DMA + 0x08 + 0x14 * 3 + 0x00, 0x93)           # MINC DIR TCIE EN
                            + setb(NVIC_ISER, 1 << 11) + wait_us(1000) + rd(DMA) + wr(DMA + 4, 0xFFFFF))
    seeds["dma_mem2mem"] = (setb(RCC + 0x14, 1) + wr(DMA + 0x08 + 0x08, 0x20000000)
                            + wr(DMA + 0x08 + 0x0C, 0x20000400) + wr(DMA + 0x08 + 0x04, 16)
                            + wr(DMA + 0x08, 0x4000 | 0x0A00 | 0xC0 | 0x06 | 1) + setb(NVIC_ISER, 1 << 9)
                            + wait_us(50) + rd(DMA) + rd(DMA + 0x08 + 0x04))
    seeds["systick"] = (wr(SYSTICK + 4, 799) + wr(SYSTICK + 8, 0) + wr(SYSTICK, 7) + wait_us(500)
                        + rd(SYSTICK) + rd(SYSTICK + 8) + wr(0xE000ED20, 0xC0000000))
    seeds["clocks"] = (setb(RCC, 1 << 16) + wait_us(3000) + rd(RCC) + wr(RCC + 0x04, (4 << 18) | (1 << 16))
                       + setb(RCC, 1 << 24) + wait_us(300) + setb(0x40022000, 0x11) + setb(RCC + 0x04, 2)
                       + wait_us(10) + rd(RCC + 0x04) + wr(RCC + 0x0C, 0x00801F00))
    seeds["sensor_conversion"] = (usart_pins() + setb(RCC + 0x1C, 1 << 17) + setb(RCC + 0x14, 1)
                                  + wr(USART2 + 0x08, 0x8C8)  # HDSEL DMAR DMAT ONEBIT
                                  + onewire_transaction(b"\xcc\x44", 0) + wait_us(800_000)
                                  + onewire_transaction(b"\xcc\xbe", 9 * 8)
                                  + onewire_transaction(b"\x33", 8 * 8))
    seeds["sensor"] = (usart_pins() + sensor(0) + wait_us(100) + sensor(1) + sensor(2) + wait_us(600)
                       + sensor(3) + sensor(4 + 6 * 5) + sensor(5 + 6 * 20) + wait_us(1000))
    for name, data in seeds.items():
        write("peripherals", name, data)


# Sessions of the gdb target (tests/fuzz/targets/gdb.cpp): the client's bytes, against the
# firmware in the elf_loader seeds.
def frame(payload):
    return b"$" + payload + b"#%02x" % (sum(payload) & 0xFF)


def session(*packets, acks=True):
    """Each packet framed and, while acknowledging, followed by the client's '+' for the reply."""
    out = b""
    for p in packets:
        out += p if isinstance(p, Raw) else frame(p.encode() if isinstance(p, str) else p)
        if acks and not isinstance(p, Raw):
            out += b"+"
    return out


class Raw(bytes):
    """Bytes sent as they are (Ctrl-C, noise, a garbled packet)."""


def escape_binary(data):
    return b"".join(bytes([0x7D, b ^ 0x20]) if b in b"#$}*" else bytes([b]) for b in data)


def rcmd(line):
    return "qRcmd," + line.encode().hex()


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {f[2]: int(f[0], 16) for f in (line.split() for line in out.splitlines()) if len(f) == 3}


def gdb():
    sym = symbols(os.path.join(SEEDS, "elf_loader", "kelvane.elf"))
    main, delay = sym["main"], sym["_ZL11TimingDelay"]
    ctrl_c = Raw(b"\x03")
    attach = ["qSupported:multiprocess+;swbreak+;hwbreak+;qRelocInsn+;xmlRegisters=arm", "vMustReplyEmpty",
              "Hg0", "qTStatus", "?", "qfThreadInfo", "qsThreadInfo", "qAttached",
              "qXfer:features:read:target.xml:0,ffb", "qXfer:memory-map:read::0,ffb", "qC", "g"]
    seeds = {}
    seeds["attach_read_detach"] = session(*attach, "m8000000,40", "p0f", "p10", "m20000000,100",
                                          "m40021000,30", "me000e010,10", "mffffffff,4", "D")
    seeds["breakpoint_step"] = session(*attach, "Z0,%x,2" % main, "vCont?", "vCont;c:1", Raw(b"+"), "g",
                                       "z0,%x,2" % main, "s", "vCont;s:1", "p0f", "Z1,%x,2" % (main + 4),
                                       "c", ctrl_c, "z1,%x,2" % (main + 4), "?", "c", ctrl_c, "k")
    seeds["watch_noack"] = (session("qSupported:swbreak+", "QStartNoAckMode")
                            + session("Z2,%x,4" % delay, "c", "z2,%x,4" % delay, "Z3,%x,4" % delay, "c",
                                      "Z4,20000000,40", "c", ctrl_c, "z4,20000000,40", "M%x,4:0a000000" % delay,
                                      "X%x,4:" % delay + "\x01\x00\x00\x00", "P0=78563412", "G" + "00" * 84,
                                      "g", "c", acks=False))
    # A program of our own: vectors, then movs r0,#1; adds r0,#1; bkpt; b .
    program = struct.pack("<II", 0x20002000, 0x08000009) + struct.pack("<HHHH", 0x2001, 0x3001, 0xBE00, 0xE7FE)
    seeds["flash_program"] = session(*attach, "vFlashErase:08000000,400",
                                     b"vFlashWrite:08000000:" + escape_binary(program), "vFlashDone",
                                     rcmd("reset"), "s", "s", "g", "c", "p0", "vKill")
    seeds["monitor"] = session("qSupported", rcmd("help"), rcmd("time"), rcmd("temp 30.5"), rcmd("temp hot"),
                               rcmd("unplug"), rcmd("plug"), rcmd("console hello\\r\\x41"), rcmd("press 5"),
                               rcmd("press -1"), rcmd("nothing"), "c", ctrl_c, rcmd("time"), "qRcmd,zz",
                               rcmd("reset"), "c")
    seeds["bad_checksums"] = (Raw(b"+$g#00-$g#00-") + frame(b"?") + Raw(b"-") + Raw(b"$m0,4#zz")
                              + Raw(b"$m8000000,4$m8000000,8#") + b"%02x" % (sum(b"m8000000,8") & 0xFF)
                              + Raw(b"garbage\x03+") + frame(b"") + frame(b"x") + frame(b"Z9,0,2")
                              + frame(b"m8000000") + frame(b"Mzz,1:00") + frame(b"T2") + frame(b"c"))
    for name, data in seeds.items():
        write("gdb", name, data)


if __name__ == "__main__":
    chosen = sys.argv[1:] or ["images", "peripherals", "gdb"]
    for name in chosen:
        globals()[name]()
