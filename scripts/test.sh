#!/usr/bin/env bash
# Builds and runs every test: the Linux suite (with the end-to-end test through
# the kernel's USB storage stack under qemu), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, every fuzz target briefly, and
# the Windows suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
.ci/kernel-e2e.sh  # installs qemu, busybox and unpacks the kernel; the test runs below
jobs=$(nproc)

echo "== Linux suite"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== Sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" -LE kernel

echo "== Fuzz targets (a few seconds each on their corpora)"
fuzz/run.sh 10

echo "== Windows suite under Wine"
.ci/windows-tests.sh
