#!/bin/busybox sh
# PID 1 of the end-to-end guest: brings up dummy_hcd and a FunctionFS gadget
# served by the virtual drive, waits for usb-storage to bind it, runs the
# guest tests and reports through isa-debug-exit (0 passed, 1 failed).
/bin/busybox --install -s /bin
export PATH=/bin:/sbin LANG=C
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

report() {
  echo "UFDK-E2E: $1"
  cat /tmp/gadget.log > /dev/ttyS1 2>/dev/null
  sync
  # isa-debug-exit: qemu exits with 2 * value + 1.
  printf "\\$(printf '%03o' "$2")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  poweroff -f
}

while read -r module args; do
  insmod "/modules/$module" $args || report "insmod $module failed" 1
done < /modules/order

mount -t configfs configfs /sys/kernel/config
g=/sys/kernel/config/usb_gadget/ufdk
mkdir -p $g/strings/0x409 $g/configs/c.1/strings/0x409 $g/functions/ffs.ufdk
echo 0x1234 > $g/idVendor
echo 0x5678 > $g/idProduct
echo UFDK > $g/strings/0x409/manufacturer
echo "Virtual Drive" > $g/strings/0x409/product
echo E2E0001 > $g/strings/0x409/serialnumber
echo "Mass storage" > $g/configs/c.1/strings/0x409/configuration
ln -s $g/functions/ffs.ufdk $g/configs/c.1/
mkdir -p /dev/ffs
mount -t functionfs ufdk /dev/ffs

/bin/ufdk_usb_gadget /dev/ffs /tmp/drive.img /tmp/gadget.log /tmp/gadget.ready &
for i in $(seq 100); do [ -e /tmp/gadget.ready ] && break; sleep 0.1; done
[ -e /tmp/gadget.ready ] || report "gadget did not start" 1
echo dummy_udc.0 > $g/UDC || report "UDC bind failed" 1

for i in $(seq 150); do
  [ "$(ls /sys/class/scsi_generic 2>/dev/null | wc -l)" -ge 2 ] &&
    ls /sys/block | grep -q sd && ls /sys/block | grep -q sr && break
  sleep 0.1
done
ls /sys/block | grep -q sd || report "usb-storage did not attach a disk" 1
echo "UFDK-E2E: attached: $(ls /sys/block | grep -E 'sd|sr') $(ls /sys/class/scsi_generic)"

if /bin/ufdk_kernel_guest_tests --gtest_color=no; then
  report "PASS" 0
else
  report "FAIL" 1
fi
