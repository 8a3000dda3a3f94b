#!/usr/bin/env bash
# The end-to-end test through a real kernel: builds a small initramfs (busybox,
# the USB gadget and storage modules, the gadget device program, the guest
# tests and their libraries), boots it under qemu with software emulation and
# reads the verdict from qemu's exit status (isa-debug-exit).
#
#   run_kernel_e2e.sh GADGET GUEST_TESTS WORK_DIR [UFDK_TOOL]
#
# Exits 77 (skipped) when qemu, busybox or a kernel with USB gadget modules is
# not on this machine; .ci/kernel-e2e.sh installs them.
set -euo pipefail

gadget="$1" guest="$2" work="$3" tool="${4:-}"
here="$(cd "${0%/*}" && pwd)"
skip() { echo "kernel e2e skipped: $*"; exit 77; }

command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 not installed"
busybox="$(command -v busybox || true)"
[[ -x "$busybox" ]] || skip "busybox-static not installed"

find_kernel() {
  local dir version
  for dir in ${UFDK_KERNEL_DIR:-} $(ls -d /var/cache/ufdk-kernel/*/ 2>/dev/null | sort -rV) /; do
    for version in $(ls "$dir/lib/modules" 2>/dev/null | sort -rV); do
      if [[ -f "$dir/boot/vmlinuz-$version" && -f "$dir/lib/modules/$version/modules.dep" ]] &&
        modprobe -d "$dir" -S "$version" --show-depends dummy_hcd >/dev/null 2>&1; then
        echo "$dir $version"
        return 0
      fi
    done
  done
  return 1
}
read -r kdir kversion < <(find_kernel) || skip "no kernel with dummy_hcd (run .ci/kernel-e2e.sh)"
echo "kernel e2e: kernel $kversion from $kdir"

root="$work/initramfs"
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,lib,lib64,modules,proc,sys,dev,tmp,etc}
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"

# Modules in load order, each once, with the parameters the test needs.
: > "$root/modules/order"
for module in dummy_hcd libcomposite usb_f_fs usb-storage sd_mod sr_mod sg vfat nls_cp437 nls_ascii nls_utf8; do
  modprobe -d "$kdir" -S "$kversion" --show-depends "$module" 2>/dev/null |
    awk '$1 == "insmod" {print $2}' || true
done | awk '!seen[$0]++' | while read -r ko; do
  name="$(basename "$ko")"
  case "$name" in
    *.ko.xz) xz -dc "$ko" > "$root/modules/${name%.xz}"; name="${name%.xz}" ;;
    *.ko.zst) zstd -dcq "$ko" > "$root/modules/${name%.zst}"; name="${name%.zst}" ;;
    *) cp "$ko" "$root/modules/$name" ;;
  esac
  args=""
  [[ "$name" == usb-storage.ko ]] && args="delay_use=0"
  # Three buses: the drive of the guest tests, and two that are plugged later.
  [[ "$name" == dummy_hcd.ko ]] && args="num=3"
  echo "$name $args" >> "$root/modules/order"
done

# Programs and the shared libraries they load.
copy_libraries_of() {
  local program="$1" lib
  for lib in $(ldd "$program" 2>/dev/null | awk '/=>/ {print $3} /^\t\// {print $1}'); do
    [[ -f "$lib" ]] || continue
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
    # A library of the build tree (the tool's libufdk.so) also goes where the
    # loader looks by default: the guest mounts its own /tmp over a tree there.
    case "$lib" in
      /lib/* | /lib64/* | /usr/lib/* | /usr/lib64/*) ;;
      *) cp -L "$lib" "$root/lib/" ;;
    esac
  done
}
copy_program() {
  cp "$1" "$root/bin/"
  copy_libraries_of "$1"
}
# A library by its soname, where the host's loader finds it, with its own.
copy_library() {
  local lib
  # The whole list is read (no early exit that would break the pipe).
  lib="$(ldconfig -p | awk -v name="$1" '$1 == name && /x86-64/ && !found {print $NF; found = 1}')"
  [[ -f "$lib" ]] || return 0
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
  copy_libraries_of "$lib"
}
copy_program "$busybox"  # its libraries too, should it not be the static build
copy_program "$gadget"
copy_program "$guest"
if [[ -n "$tool" ]]; then
  copy_program "$tool"
  # The tool loads these only for provisioning and --watch: no ldd line names them.
  copy_library libcrypto.so.3
  copy_library libudev.so.1
  # Provisioning keeps its records through the line module, found from /bin in ../lib/ufdk.
  line="$(dirname "$tool")/ufdk-line.so"
  if [[ -f "$line" ]]; then
    mkdir -p "$root/lib/ufdk"
    cp -L "$line" "$root/lib/ufdk/"
    copy_libraries_of "$line"
  fi
fi
for tool in mkfs.fat fsck.fat; do
  path="$(command -v "$tool" || true)"
  [[ -n "$path" ]] && copy_program "$path"
done

(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

console="$work/console.log" gadget_log="$work/gadget.log"
rm -f "$console" "$gadget_log"
status=0
timeout 240 qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 1 \
  -kernel "$kdir/boot/vmlinuz-$kversion" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4" \
  -nographic -no-reboot -monitor none \
  -serial "file:$console" -serial "file:$gadget_log" \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 || status=$?

echo "----- guest console -----"
cat "$console" 2>/dev/null || true
echo "----- commands the kernel carried (gadget log, $(wc -l < "$gadget_log" 2>/dev/null || echo 0) lines) -----"
cat "$gadget_log" 2>/dev/null || true
# isa-debug-exit: value 0 -> 1 (passed), value 1 -> 3 (failed); 0 = no verdict.
case "$status" in
  1) echo "kernel e2e: passed"; exit 0 ;;
  3) echo "kernel e2e: guest tests failed"; exit 1 ;;
  124) echo "kernel e2e: guest timed out"; exit 1 ;;
  *) echo "kernel e2e: guest ended without a verdict (qemu status $status)"; exit 1 ;;
esac
