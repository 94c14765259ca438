#!/usr/bin/env bash
# Installs the Debian packages a build needs, when they are missing.
# As root it runs apt-get; otherwise it prints the command to run.
# Usage: install-deps.sh [GROUP...]  (default: firmware host)
#   firmware  the cross toolchain, CMake and make: enough for `make firmware`
#   host      the virtual board and its tests (with the firmware group: the test images are
#             cross-compiled too), the live page's build (npm) and the tools some tests run:
#             QEMU, sigrok, gdb-multiarch, Chromium with Selenium
#   fuzz      everything above, and clang and libFuzzer for `make fuzz`
set -euo pipefail

firmware=(
  cmake make
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib binutils-arm-none-eabi
)
host=(
  g++ pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libelf-dev libcli11-dev libfmt-dev libyaml-cpp-dev libpcre2-dev
  libcivetweb-dev nlohmann-json3-dev
  qemu-system-arm sigrok-cli gdb-multiarch
  python3-dev pybind11-dev python3-pytest python3-pytest-xdist
  python3-distributed python3-matplotlib python3-yaml
  chromium chromium-driver python3-selenium
)
# The live page is bundled with npm at build time. npm may come with a nodejs from elsewhere
# (NodeSource); Debian's are installed only when there is no npm at all.
if ! command -v npm >/dev/null 2>&1; then
  host+=(nodejs npm)
fi
fuzz=(clang libclang-rt-14-dev llvm)

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(firmware host)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    firmware) packages+=("${firmware[@]}") ;;
    host) packages+=("${firmware[@]}" "${host[@]}") ;;
    fuzz) packages+=("${firmware[@]}" "${host[@]}" "${fuzz[@]}") ;;
    *) echo "install-deps.sh: unknown group '$group' (firmware, host, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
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
