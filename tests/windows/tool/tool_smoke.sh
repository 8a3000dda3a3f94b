#!/usr/bin/env bash
# ufdk.exe under Wine: the version, a virtual drive created and scanned, and
# a file through the hidden store and back.
#   tool_smoke.sh DIR RUNNER... UFDK_EXE
set -euo pipefail
dir=$1
shift
rm -rf "$dir"
mkdir -p "$dir"
run() { "${runner[@]}" "$@" | tr -d '\r'; }
runner=("$@")
win="Z:$dir"

version=$(run version)
[[ "$version" == "ufdk 2.1.0 (library 2.1.0.0)" ]] || { echo "version: [$version]" >&2; exit 1; }

run emu create "$win/e.img" --family tv7122 --size 64M --hidden 2048 >/dev/null
scan=$(run --drive "E=$win/e.img" scan)
echo "$scan"
grep -q "^E:" <<<"$scan" || { echo "scan does not list E:" >&2; exit 1; }

head -c 70000 /dev/urandom >"$dir/source.bin"
run --yes --drive "E=$win/e.img" hidden E init >/dev/null
run --drive "E=$win/e.img" hidden E put "$win/source.bin" blob >/dev/null
run --drive "E=$win/e.img" hidden E get blob "$win/back.bin" >/dev/null
cmp "$dir/source.bin" "$dir/back.bin"
echo "ufdk.exe: version, scan and a hidden-store round trip work"
rm -rf "$dir"
