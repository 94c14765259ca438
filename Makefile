# Thin front door over CMake presets: `make run` and `make test` are all a newcomer needs.
FIRMWARE_ELF := build/firmware/kelvane.elf
SIM          := build/host/sim/kelvane-sim
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
PORT         ?= /dev/ttyUSB0
# The CMake builds below are make processes too; keep their "Entering directory" lines out.
MAKEFLAGS    += --no-print-directory

.PHONY: all deps firmware sim run web debug test test-long test-asan fuzz lint flash monitor clean

all: firmware sim

deps:
	@scripts/install-deps.sh

firmware: deps
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

sim: firmware
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

# The firmware on the virtual board, paced to the wall clock, until Ctrl-C.
# exec: the simulator takes Ctrl-C itself and ends with status 0, with no shell in between to
# report an interrupt.
run: sim
	@exec $(SIM) --realtime --temp-profile scripts/room.csv $(FIRMWARE_ELF)

# The firmware on the virtual board with its live page in the browser (README: The live page),
# paced to the wall clock, until Ctrl-C. WEB=0.0.0.0:8080 opens it to the network.
WEB ?= 127.0.0.1:8080
web: sim
	@exec $(SIM) --web $(WEB) $(FIRMWARE_ELF)

# The firmware on the virtual board under gdb-multiarch, stopped at main (README: Debugging with GDB).
debug: sim
	@exec scripts/debug.sh $(SIM) $(FIRMWARE_ELF)

test: sim
	@ctest --preset host -j $(JOBS)

# The day-long soak, excluded from `make test`.
# (Skipped while no test carries the label, so that CI does not end on an empty ctest run.)
test-long: sim
	@if ctest --test-dir build/host -N -L long | grep -q 'Total Tests: [1-9]'; then \
	   ctest --test-dir build/host -L long --output-on-failure -j $(JOBS); \
	 else echo "no long tests yet"; fi

# The unit, sim, system and fuzz-replay tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc, build/asan); the long cases and the two heaviest runs left out.
test-asan: firmware
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# Every libFuzzer target (tests/fuzz/targets) for FUZZ_SECONDS each, one at a time, from the seeds
# in tests/fuzz/seeds; the corpora they grow stay in build/fuzz/corpus. FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" scripts/fuzz.sh

# clang-tidy and cppcheck over the firmware sources (needs the clang-tidy and cppcheck packages).
lint:
	@scripts/lint-firmware.sh

# Program a real board through an ST-LINK (OpenOCD; `make flash FLASHER=st-flash` for stlink-tools).
FLASHER ?= openocd
flash: firmware
ifeq ($(FLASHER),st-flash)
	st-flash --reset write build/firmware/kelvane.bin 0x08000000
else
	openocd -f interface/stlink.cfg -f target/stm32f0x.cfg -c "program $(FIRMWARE_ELF) verify reset exit"
endif

# The board's console at 115200 8N1 (PORT=/dev/ttyACM0 for another adapter).
monitor:
	stty -F $(PORT) 115200 cs8 -cstopb -parenb raw -echo
	cat $(PORT)

clean:
	rm -rf build
