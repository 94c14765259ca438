#!/usr/bin/env bash
# Installs the Debian packages the build needs, when they are missing.
# As root it runs apt-get; otherwise it prints the command to run.
# `install-deps.sh fuzz` adds clang and libFuzzer for `make fuzz`.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libelf-dev libcli11-dev libfmt-dev
  libcivetweb-dev nlohmann-json3-dev
  qemu-system-arm sigrok-cli gdb-multiarch
  chromium chromium-driver python3-selenium python3-pytest
)
# The live page is bundled with npm at build time. npm may come with a nodejs from elsewhere
# (NodeSource); Debian's are installed only when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev llvm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
