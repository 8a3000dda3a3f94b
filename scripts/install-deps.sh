#!/usr/bin/env bash
# Installs what the build, the tests and the tour need and the machine lacks.
# Run as root on Debian; as another user it only reports what is missing.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config git dpkg-dev file
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
          libssl-dev libsgutils2-dev dosfstools mtools xorriso
          nlohmann-json3-dev libudev-dev
          libsqlite3-dev libpq-dev sqlite3 postgresql  # the line's records and their tests
          libcpp-httplib-dev chromium nodejs         # the web views and their browser tests
          abigail-tools  # abidiff: the ABI against the last release's
          clang libclang-rt-14-dev   # the fuzz preset: libFuzzer and the sanitizers
          python3-pytest python3-setuptools python3-pip python3-wheel mono-mcs mono-runtime)  # the bindings' tests

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with some builds of nodejs and as a package of its own with others.
if ! command -v npm >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "npm is missing (run as root to install it)" >&2
    exit 1
  fi
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends npm
fi
