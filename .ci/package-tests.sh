#!/usr/bin/env bash
# What a packager and an application see:
#   1. a Release (-O3) build and a build with Debian's dpkg-buildflags, with
#      warnings as errors, of the library, the tool and a few test programs;
#   2. the .deb from CPack installed with apt-get, a consumer built with
#      pkg-config against the installed files and run without
#      LD_LIBRARY_PATH, the installed ufdk run on the installed library; then
#      the package removed.
#   .ci/package-tests.sh BUILD_DIR   (a configured and built default tree)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
jobs=${UFDK_JOBS:-$(nproc)}
# The library, the tool, and the test programs whose code each set of flags
# once caught (GCC's -O3 warnings; fortified unused results).
release_targets=(ufdk ufdk_tool ufdk_format_tests)
dpkg_targets=(ufdk ufdk_tool ufdk_linux_tests ufdk_usb_gadget)
cd "$root"

echo "== Release build"
cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DUFDK_WERROR=ON \
  -DUFDK_BUILD_BENCH=OFF >/dev/null
cmake --build build/ci-release -j "$jobs" --target "${release_targets[@]}"

echo "== dpkg-buildflags build"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  cmake -S . -B build/ci-dpkg -G Ninja -DCMAKE_BUILD_TYPE=None -DUFDK_WERROR=ON \
  -DUFDK_BUILD_BENCH=OFF >/dev/null
cmake --build build/ci-dpkg -j "$jobs" --target "${dpkg_targets[@]}"

echo "== Debian package"
rm -f "$build"/ufdk_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=("$build"/ufdk_*.deb)
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 install -y -q "${deb[0]}" >/dev/null
work="$(mktemp -d)"
cleanup() {
  apt-get -o DPkg::Lock::Timeout=600 purge -y -q ufdk >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
readelf -V /usr/lib/libufdk.so.2 | grep -q "Name: UFDK_2"
# shellcheck disable=SC2046
cc tests/package/consumer/main.c $(pkg-config --cflags --libs ufdk) -o "$work/consumer"
env -u LD_LIBRARY_PATH "$work/consumer"
ufdk --version | grep -qx "ufdk $(sed -n 's/^project(ufdk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
# The installed tool runs on the installed library, and prints only its own output.
readelf -d /usr/bin/ufdk | grep -q 'NEEDED.*\[libufdk\.so\.2\]'
scan="$(XDG_DATA_HOME="$work" ufdk scan --json)"
[[ "$scan" == \[*\] ]] || { echo "ufdk scan --json printed: $scan" >&2; exit 1; }
man -w ufdk >/dev/null
echo "package-tests: the .deb installs, its consumer builds and runs, and it is removed again"
