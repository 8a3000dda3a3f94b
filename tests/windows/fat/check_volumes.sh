#!/usr/bin/env bash
# Volumes formatted on the Windows side, judged on the host by fsck.fat:
#   check_volumes.sh DIR FSCK RUNNER... PROGRAM
# PROGRAM (run under RUNNER) formats virtual drives in DIR and prints each
# image's name, the byte offset of its area and the FAT entry width it must
# have; each area's partition is cut out by its master boot record and checked
# with fsck.fat -n.
set -euo pipefail
dir=$1 fsck=$2
shift 2
if [[ ! -x "$fsck" ]]; then
  echo "fsck.fat is not installed" >&2
  exit 77
fi
rm -rf "$dir"
mkdir -p "$dir"
listing=$("$@" "Z:$dir" | tr -d '\r')
count=0
while read -r name offset bits; do
  [[ -n "$name" ]] || continue
  image="$dir/$name"
  read -r start sectors < <(od -An -tu4 -j $((offset + 454)) -N8 "$image")
  part="$dir/$name.partition"
  dd if="$image" of="$part" bs=4M iflag=skip_bytes,count_bytes skip=$((offset + start * 512)) \
    count=$((sectors * 512)) conv=sparse status=none
  echo "== $name: partition at sector $start, $sectors sectors"
  report=$("$fsck" -n -v "$part")
  grep -E "FATs, $bits bit entries|files?, .*clusters" <<<"$report"
  if ! grep -q "FATs, $bits bit entries" <<<"$report"; then
    echo "$name: not a FAT$bits volume" >&2
    exit 1
  fi
  rm -f "$part"
  count=$((count + 1))
done <<<"$listing"
if ((count == 0)); then
  echo "no volume was formatted" >&2
  exit 1
fi
echo "$count volumes pass fsck.fat -n"
rm -rf "$dir"
