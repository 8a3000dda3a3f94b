#!/usr/bin/env bash
# Installs what the build, the tests and the tour need and the machine lacks.
# Run as root on Debian; as another user it only reports what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config git dpkg-dev file
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          libssl-dev libsgutils2-dev dosfstools mtools xorriso
          nlohmann-json3-dev libudev-dev
          clang libclang-rt-14-dev   # the fuzz preset: libFuzzer and the sanitizers
          python3-pytest python3-setuptools mono-mcs mono-runtime)  # the bindings' tests

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
