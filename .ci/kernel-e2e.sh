#!/usr/bin/env bash
# Prepares the machine for the end-to-end test through the kernel's USB
# storage stack (qemu with software emulation, a Debian kernel, busybox) and,
# given a build directory, runs the tests labelled `kernel` there.
#
#   .ci/kernel-e2e.sh            install what is missing
#   .ci/kernel-e2e.sh BUILD_DIR  install, then ctest -L kernel in BUILD_DIR
#
# The kernel is unpacked (not installed) into $UFDK_KERNEL_CACHE, by default
# /var/cache/ufdk-kernel/<version>; the test finds it there.
set -euo pipefail

cache_root="${UFDK_KERNEL_CACHE:-/var/cache/ufdk-kernel}"
export DEBIAN_FRONTEND=noninteractive

missing=()
for pkg in qemu-system-x86 busybox-static cpio kmod dosfstools; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
apt_updated=0
if ((${#missing[@]})); then
  apt-get update -q
  apt_updated=1
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The exact kernel package behind linux-image-amd64 (the cloud kernel has no
# USB modules, so it cannot serve).
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
pkg="$(kernel_package)"
if [[ -z "$pkg" && $apt_updated -eq 0 ]]; then
  apt-get update -q
  pkg="$(kernel_package)"
fi
if [[ -z "$pkg" ]]; then
  echo "kernel-e2e: no linux-image-amd64 package known to apt" >&2
  exit 1
fi
version="${pkg#linux-image-}"
dest="$cache_root/$version"
if [[ ! -f "$dest/boot/vmlinuz-$version" || ! -f "$dest/lib/modules/$version/modules.dep" ]]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -q "$pkg")
  rm -rf "$dest.partial"
  mkdir -p "$dest.partial"
  dpkg-deb -x "$work"/"$pkg"_*.deb "$dest.partial"
  depmod -b "$dest.partial" "$version"
  rm -rf "$dest"
  mv "$dest.partial" "$dest"
fi
echo "kernel-e2e: kernel $version in $dest"

if (($# >= 1)); then
  UFDK_KERNEL_DIR="$dest" ctest --test-dir "$1" -L kernel --output-on-failure
fi
