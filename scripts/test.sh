#!/usr/bin/env bash
# Builds and runs every test: the Linux suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and (where their scripts
# exist) the Windows suite under Wine and the kernel end-to-end test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

echo "== Linux suite"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== Sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs"

if [ -x .ci/windows-tests.sh ]; then
  echo "== Windows suite under Wine"
  .ci/windows-tests.sh
fi
if [ -x .ci/kernel-e2e.sh ]; then
  echo "== Kernel end-to-end"
  .ci/kernel-e2e.sh
fi
