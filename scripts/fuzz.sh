#!/usr/bin/env bash
# Runs each libFuzzer target built in build/fuzz for FUZZ_SECONDS (default 60), one after the
# other with a single job, from the seeds in tests/fuzz/seeds/NAME (and tests/fuzz/dicts/NAME.dict when present).
# New inputs go to build/fuzz/corpus/NAME, crashes to build/fuzz/crashes/NAME, the whole output
# to build/fuzz/logs/NAME.log. Prints one line of figures per target; fails if any target crashed.
# FUZZ_TARGETS="core peripherals" runs only those; extra arguments go to every fuzzer (e.g. -max_len=8192).
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build/fuzz
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=()
  for t in $FUZZ_TARGETS; do targets+=("$out/tests/fuzz/fuzz_$t"); done
else
  targets=("$out"/tests/fuzz/fuzz_*)
fi
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || { echo "no fuzz target $exe (make fuzz builds them)" >&2; exit 1; }
done

failed=()
printf '%-22s %10s %12s %8s %8s %s\n' target exec/s executions cov ft result
for exe in "${targets[@]}"; do
  name=${exe##*/fuzz_}
  mkdir -p "$out/corpus/$name" "$out/crashes/$name" "$out/logs"
  log=$out/logs/$name.log
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$out/crashes/$name/")
  [ -f "tests/fuzz/dicts/$name.dict" ] && args+=(-dict="tests/fuzz/dicts/$name.dict")
  if "$exe" "${args[@]}" "$@" "$out/corpus/$name" "tests/fuzz/seeds/$name" >"$log" 2>&1; then
    result=ok
  else
    result="CRASH: $(ls -t "$out/crashes/$name" | head -1)"
    failed+=("$name")
  fi
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  field() { sed -n "s/.* $1: \([0-9]*\).*/\1/p" <<<"$last"; }
  printf '%-22s %10s %12s %8s %8s %s\n' "$name" "$(stat average_exec_per_sec)" "$(stat number_of_executed_units)" \
    "$(field cov)" "$(field ft)" "$result"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashed: ${failed[*]} (inputs in $out/crashes, logs in $out/logs)" >&2
  exit 1
fi
