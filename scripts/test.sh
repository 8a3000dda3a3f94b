#!/usr/bin/env bash
# Builds and runs every test: the Linux suite (with the end-to-end test through
# the kernel's USB storage stack under qemu), the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, every fuzz target briefly, the packaging checks, and the
# Windows suites (32-bit and 64-bit) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
.ci/kernel-e2e.sh  # installs qemu, busybox and unpacks the kernel; the test runs below
jobs=$(nproc)

echo "== Linux suite"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

echo "== Packaging: Release and dpkg-buildflags builds, the .deb and its consumer"
.ci/package-tests.sh build/default
.ci/abi-check.sh build/default

echo "== Sanitizers"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
ctest --preset sanitize -j "$jobs" -LE kernel

echo "== Concurrency under ThreadSanitizer"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

echo "== Fuzz targets (a few seconds each on their corpora)"
fuzz/run.sh 10

echo "== Windows suite under Wine"
.ci/windows-tests.sh
