#!/usr/bin/env bash
# Runs a build step quietly: its output goes to build/NAME.log. When the step fails the log is
# shown; when it succeeds, one line names what it linked and any lines the build itself prints
# (the firmware's section sizes) are shown; nothing when everything was up to date.
# Usage: scripts/quiet-build.sh NAME command [args...]
set -uo pipefail
name=$1
shift
mkdir -p build
log=build/$name.log
if ! "$@" >"$log" 2>&1; then
  cat "$log" >&2
  echo "make: the $name build failed (output above, also in $log)" >&2
  exit 1
fi
linked=$(sed -n 's/.*Linking [A-Z]* [a-z ]*\(executable\|library\) \(.*\)$/\2/p' "$log" |
  xargs -r -n1 basename | tr '\n' ' ')
if [ -n "$linked" ]; then
  echo "$name: built ${linked% }"
  # What is left once CMake's and make's progress lines are taken out.
  noise='^\[ *[0-9]+%\]|^(g?make|ninja)(\[[0-9]+\])?:|^Consolidate compiler generated|^Scanning dependencies|^ *$'
  grep -Ev "$noise" "$log" || true
fi
