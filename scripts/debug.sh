#!/usr/bin/env bash
# make debug: the firmware on the virtual board, under gdb-multiarch, stopped at main.
# Usage: scripts/debug.sh KELVANE-SIM FIRMWARE.elf [kelvane-sim options...]
# The board runs in a session of its own, so that Ctrl-C in GDB interrupts the firmware (GDB
# passes it on over the connection) instead of ending the board; its console still shows here.
set -euo pipefail
sim=$1
elf=$2
shift 2

log=$(mktemp)
setsid "$sim" --gdb 0 "$@" "$elf" 2>"$log" &
board=$!
trap 'kill "$board" 2>/dev/null; rm -f "$log"' EXIT

port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*waiting for GDB on 127\.0\.0\.1:\([0-9]*\);.*/\1/p' "$log")
  [ -n "$port" ] && break
  kill -0 "$board" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "kelvane-sim did not open its debug port" >&2; exit 1; }
tail -n +1 -f --pid="$board" "$log" >&2 &

gdb-multiarch -q "$elf" -ex "target remote 127.0.0.1:$port" -ex "tbreak main" -ex "continue"
