#!/usr/bin/env bash
# Builds UFDK.dll, ufdk.exe and the test suite with the i686 and the x86_64
# MinGW-w64 cross compilers and runs each suite under Wine (a 32-bit and a
# 64-bit prefix) through CTest.
#   bash .ci/windows-tests.sh            install what is missing, build, test both
#   UFDK_WIN_PRESETS="windows-x64"       only these presets (default: windows-i686 windows-x64)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
presets="${UFDK_WIN_PRESETS:-windows-i686 windows-x64}"

apt_opts=(-y -q -o DPkg::Lock::Timeout=600)

install_missing() {
  local need=()
  command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null || need+=(wine)
  dpkg -s wine32:i386 >/dev/null 2>&1 || need+=(wine32:i386)
  dpkg -s wine64 >/dev/null 2>&1 || need+=(wine64)
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || need+=(googletest)
  [[ -f /usr/include/CLI/CLI.hpp ]] || need+=(libcli11-dev)
  command -v ninja >/dev/null || need+=(ninja-build)
  [[ -x /usr/sbin/fsck.fat ]] || need+=(dosfstools)
  ((${#need[@]})) || return 0
  echo "windows-tests: installing ${need[*]}"
  if [[ " ${need[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get "${apt_opts[@]}" update >/dev/null
  apt-get "${apt_opts[@]}" install --no-install-recommends "${need[@]}" >/dev/null
}

install_missing

# Each suite: cross-built with its preset, each test program run under Wine
# by CTest (cmake/toolchains/wine-run.sh prepares the prefix under the build
# tree and keeps one server up for the whole run).
jobs="${UFDK_WIN_JOBS:-$(nproc)}"
prefixes=()
stop_wine() {
  for prefix in "${prefixes[@]}"; do
    if [[ -d "$prefix" ]]; then
      WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    fi
  done
}
trap stop_wine EXIT

cd "$root"
for preset in $presets; do
  build="$root/build/$preset"
  prefixes+=("$build/wine-prefix")
  start=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "windows-tests: $preset built in $((SECONDS - start)) s"
  # Under load Wine now and then fails to start a test program at all
  # ("Application could not be started"); such a test gets one more run.
  ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$((jobs * 2))" \
    --repeat until-pass:2
  echo "windows-tests: $preset done in $((SECONDS - start)) s"
done
