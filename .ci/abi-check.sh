#!/usr/bin/env bash
# Holds the built libufdk.so to the ABI of the last release, kept as an abidw
# dump in abi/: a removed or changed symbol fails, added ones are allowed.
#   .ci/abi-check.sh [build-dir | library | dump] [baseline dump]
# The baseline is the previous release's library, dumped with
#   abidw --exported-interfaces-only --headers-dir include/ufdk --drop-private-types \
#         --no-corpus-path --no-comp-dir-path --short-locs --out-file abi/libufdk.so.2.abi libufdk.so.2
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-build/default}
baseline=${2:-abi/libufdk.so.2.abi}
[[ -d $target ]] && target=$target/src/libufdk.so
command -v abidiff >/dev/null || { echo "abi-check: abidiff not found (install abigail-tools)" >&2; exit 1; }
[[ -e $target ]] || { echo "abi-check: no $target" >&2; exit 1; }

set +e
report=$(abidiff --no-added-syms --headers-dir2 include/ufdk "$baseline" "$target" 2>&1)
status=$?
set -e
# abidiff's status is a bit mask: 1 error, 2 usage, 4 ABI change, 8 incompatible
# change. With added symbols left out, any change left is a removed or changed one.
if ((status != 0)); then
  echo "$report"
  echo "abi-check: $target breaks the ABI of $baseline (abidiff status $status)" >&2
  exit 1
fi
echo "abi-check: $target keeps the ABI of $baseline"
