#!/usr/bin/env bash
# The ABI check must fail when a call goes: the last release's dump, held
# against this library's, lacks the calls added since.
set -euo pipefail
library=$1
dump=$(mktemp)
trap 'rm -f "$dump"' EXIT
cd "$(dirname "$0")/../.."
abidw --exported-interfaces-only --headers-dir include/ufdk --drop-private-types --no-corpus-path \
  --no-comp-dir-path --short-locs --out-file "$dump" "$library"
if .ci/abi-check.sh abi/libufdk.so.2.abi "$dump" >/dev/null 2>&1; then
  echo "the ABI check passed a library without UFDK_GetLastResult" >&2
  exit 1
fi
