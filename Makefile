# Thin front door over CMake presets: `make run` and `make test` are all a newcomer needs.
FIRMWARE_ELF := build/firmware/kelvane.elf
SIM          := build/host/sim/kelvane-sim
JOBS         ?= $(shell nproc 2>/dev/null || echo 2)
PORT         ?= /dev/ttyUSB0
# The Python interpreter for Python targets: Debian's, with Debian's packages.
PYTHON       ?= /usr/bin/python3
# Build steps speak only when they build something or fail; their output is in build/NAME.log.
QUIET        := scripts/quiet-build.sh
# The CMake builds below are make processes too; keep their "Entering directory" lines out.
MAKEFLAGS    += --no-print-directory

.PHONY: all help deps firmware sim bench run web debug test test-long test-asan fuzz lint flash monitor clean

all: firmware sim

help:
	@echo "make run        build, then run the firmware on the virtual board, paced to the wall clock"
	@echo "make web        the same with the live page on http://$(WEB)/ (WEB=HOST:PORT)"
	@echo "make debug      the same under gdb-multiarch, stopped at main"
	@echo "make test       build and run every test (make test-long: the day-long soak too)"
	@echo "make firmware   build/firmware/kelvane.elf, .hex, .bin (needs only the cross toolchain)"
	@echo "make sim        the firmware and the virtual board with its tests (build/host)"
	@echo "make bench      build and run the benchmarks"
	@echo "make test-asan  the tests under AddressSanitizer and UndefinedBehaviorSanitizer"
	@echo "make fuzz       every libFuzzer target for FUZZ_SECONDS (default 60) each"
	@echo "make lint       clang-tidy and cppcheck over the firmware sources"
	@echo "make flash      program a real board through an ST-LINK (FLASHER=openocd|st-flash)"
	@echo "make monitor    the real board's console on PORT (default /dev/ttyUSB0)"
	@echo "make deps       install the missing Debian packages"
	@echo "make clean      remove build/"
	@echo "Variables: JOBS=$(JOBS) PORT=$(PORT) PYTHON=$(PYTHON)"

deps:
	@scripts/install-deps.sh firmware host

firmware:
	@scripts/install-deps.sh firmware
	@cmake --preset firmware >/dev/null
	@$(QUIET) firmware cmake --build --preset firmware -j $(JOBS)

sim: firmware
	@scripts/install-deps.sh host
	@cmake --preset host -DPython_EXECUTABLE=$(PYTHON) >/dev/null
	@$(QUIET) sim cmake --build --preset host -j $(JOBS)

# The Google Benchmark programs (not part of `make sim`), then their run.
bench: sim
	@$(QUIET) bench cmake --build --preset host --target kelvane_bench -j $(JOBS)
	@build/host/bench/kelvane_bench

# The firmware on the virtual board, paced to the wall clock, until Ctrl-C.
# exec: the simulator takes Ctrl-C itself and ends with status 0, with no shell in between to
# report an interrupt.
run: sim
	@exec $(SIM) --realtime --temp-profile scripts/room.csv $(FIRMWARE_ELF)

# The firmware on the virtual board with its live page in the browser (docs/live-page.md),
# paced to the wall clock, until Ctrl-C. WEB=0.0.0.0:8080 opens it to the network.
WEB ?= 127.0.0.1:8080
web: sim
	@exec $(SIM) --web $(WEB) $(FIRMWARE_ELF)

# The firmware on the virtual board under gdb-multiarch, stopped at main (docs/gdb.md).
debug: sim
	@exec scripts/debug.sh $(SIM) $(FIRMWARE_ELF)

test: sim
	@ctest --preset host -j $(JOBS)

# The day-long soak (the tests labelled long), excluded from `make test`.
test-long: sim
	@ctest --test-dir build/host -L long --output-on-failure --no-tests=error -j $(JOBS)

# The unit, sim, system and fuzz-replay tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc, build/asan); the long cases and the two heaviest runs left out.
test-asan: firmware
	@scripts/install-deps.sh host
	@cmake --preset asan >/dev/null
	@$(QUIET) asan cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)

# Every libFuzzer target (tests/fuzz/targets) for FUZZ_SECONDS each, one at a time, from the seeds
# in tests/fuzz/seeds; the corpora they grow stay in build/fuzz/corpus. FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/install-deps.sh fuzz
	@cmake --preset fuzz >/dev/null
	@$(QUIET) fuzz cmake --build --preset fuzz -j $(JOBS)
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
