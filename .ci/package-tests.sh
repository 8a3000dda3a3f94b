#!/usr/bin/env bash
# What a packager and an application see:
#   1. a Release (-O3) build and a build with Debian's dpkg-buildflags, with
#      warnings as errors, of the library, the tool and a few test programs;
#   2. the Debian packages from CPack (libufdk2, libufdk-dev, ufdk and the
#      bindings' python3-ufdk and libufdk-cil) held to lintian (no errors),
#      their dependencies, shlibs and contents checked, then unpacked into a
#      scratch root, never into the machine's own system: a consumer built
#      with pkg-config against the unpacked files and run on the unpacked
#      library, the unpacked ufdk run on it.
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

echo "== Debian packages"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
version="$(sed -n 's/^project(ufdk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
deb() { local f=("$build"/"$1"_*.deb); echo "${f[0]}"; }
lib="$(deb libufdk2)" dev="$(deb libufdk-dev)" tool="$(deb ufdk)"
lintian --fail-on error --tag-display-limit 0 "$build"/*.deb
fail() { echo "package-tests: $*" >&2; exit 1; }
field() { dpkg-deb -f "$1" "$2"; }
# The tool and the headers need this very library; the tool's other
# libraries come from dpkg-shlibdeps.
[[ "$(field "$dev" Depends)" == *"libufdk2 (= $version-"* ]] || fail "libufdk-dev Depends: $(field "$dev" Depends)"
for needed in "libufdk2 (= $version-" libsqlite3 libpq5 libudev1 libssl3 libcpp-httplib; do
  [[ "$(field "$tool" Depends)" == *"$needed"* ]] || fail "ufdk Depends lacks $needed: $(field "$tool" Depends)"
done
dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./shlibs | grep -q "^libufdk 2 libufdk2 (>= $version" ||
  fail "libufdk2 has no shlibs for libufdk.so.2"
dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./triggers | grep -qx "activate-noawait ldconfig" ||
  fail "libufdk2 has no ldconfig trigger"
# Each file in the package Debian puts it in.
contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
contents "$lib" | grep -q '^\./usr/lib/libufdk\.so\.2$' || fail "libufdk2 lacks libufdk.so.2"
! contents "$lib" | grep -q 'include/\|libufdk\.so$\|bin/' || fail "libufdk2 holds more than the library"
for f in usr/include/ufdk/ufdk.h usr/lib/libufdk.so usr/lib/pkgconfig/ufdk.pc \
         usr/lib/cmake/ufdk/ufdkConfig.cmake usr/share/doc/libufdk-dev/api.md \
         usr/share/doc/libufdk-dev/examples/scan_identity.c; do
  contents "$dev" | grep -qx "\./$f" || fail "libufdk-dev lacks $f"
done
for f in usr/bin/ufdk usr/share/man/man1/ufdk.1.gz usr/share/bash-completion/completions/ufdk \
         usr/share/zsh/vendor-completions/_ufdk usr/share/fish/vendor_completions.d/ufdk.fish; do
  contents "$tool" | grep -qx "\./$f" || fail "ufdk lacks $f"
done
for package in "$build"/*.deb; do
  name="$(field "$package" Package)"
  contents "$package" | grep -qx "\./usr/share/doc/$name/copyright" || fail "$name has no copyright file"
done

# Unpacked into a scratch root: what is installed on this machine stays as it is.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"
for package in "$lib" "$dev" "$tool"; do dpkg-deb -x "$package" "$root"; done
readelf -V "$root/usr/lib/libufdk.so.2" | grep -q "Name: UFDK_2"
# shellcheck disable=SC2046
cc tests/package/consumer/main.c $(PKG_CONFIG_PATH="$root/usr/lib/pkgconfig" pkg-config --cflags --libs ufdk) \
  -o "$work/consumer"
LD_LIBRARY_PATH="$root/usr/lib" "$work/consumer"
LD_LIBRARY_PATH="$root/usr/lib" ldd "$work/consumer" | grep -q "libufdk.so.2 => $root/usr/lib/" ||
  fail "the consumer does not load the unpacked library"
# The unpacked tool finds the unpacked library beside it, and prints only its own output.
readelf -d "$root/usr/bin/ufdk" | grep -q 'NEEDED.*\[libufdk\.so\.2\]'
env -u LD_LIBRARY_PATH ldd "$root/usr/bin/ufdk" | grep -q "libufdk.so.2 => $root/usr/bin/../lib/" ||
  fail "the unpacked ufdk does not load the unpacked library"
"$root/usr/bin/ufdk" --version | grep -qx "ufdk $version"
scan="$(XDG_DATA_HOME="$work" "$root/usr/bin/ufdk" scan --json)"
[[ "$scan" == \[*\] ]] || fail "ufdk scan --json printed: $scan"
man -l "$root/usr/share/man/man1/ufdk.1.gz" >/dev/null
echo "package-tests: the packages pass lintian, their consumer builds and runs on the unpacked library"
