#!/usr/bin/env bash
# Runs every fuzz target on its corpus for SECONDS each (default 10), all
# targets at once, and fails on any crash, sanitizer report, time-out or
# oversized allocation. CI runs it briefly; a long local run gives more
# seconds and WORKERS fuzzing processes per target:
#   fuzz/run.sh 600 3     # ten minutes, 3 workers for each target
# New inputs go to build/fuzz/corpus/<target>/ (the checked-in seeds stay as
# they are); logs and findings to build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-10}
workers=${2:-1}

cmake --preset fuzz >/dev/null
mkdir -p build/fuzz
if ! cmake --build --preset fuzz -j 6 >build/fuzz/build.log 2>&1; then
  tail -n 40 build/fuzz/build.log
  exit 1
fi

targets=$(cd fuzz && ls ./*_fuzz.cpp | sed 's|^\./||; s/\.cpp$//')

run_target() {
  local t=$1 out=$root/build/fuzz/findings/$1
  rm -rf "$out"
  mkdir -p "$out" "$root/build/fuzz/corpus/$t"
  # No single allocation may reach 64 MiB, whatever the device claims.
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64
              -artifact_prefix="$out/" -print_final_stats=1)
  [ "$workers" -gt 1 ] && args+=(-jobs="$workers" -workers="$workers")
  (cd "$out" && "$root/build/fuzz/fuzz/$t" "${args[@]}" "$root/build/fuzz/corpus/$t" \
     "$root/fuzz/corpus/$t" >run.log 2>&1)
}

# Executions and coverage of a target's run, summed over its workers.
summary() {
  local out=$root/build/fuzz/findings/$1
  local runs cov logs=("$out"/run.log)
  # With workers each writes its own log, and run.log repeats them.
  compgen -G "$out/fuzz-*.log" >/dev/null && logs=("$out"/fuzz-*.log)
  runs=$(cat "${logs[@]}" | grep -h 'stat::number_of_executed_units' | awk '{s += $2} END {print s + 0}')
  cov=$(cat "${logs[@]}" | grep -h -o 'cov: [0-9]*' | awk '{if ($2 > m) m = $2} END {print m + 0}')
  echo "$1: $runs executions, coverage $cov edges, findings: $(ls "$out" | grep -c -E '^(crash|leak|timeout|oom|slow-unit)-' || true)"
}

pids=()
for t in $targets; do
  run_target "$t" &
  pids+=("$!")
done
failed=0
i=0
for t in $targets; do
  if ! wait "${pids[$i]}"; then
    echo "$t: FAILED" >&2
    grep -h -E '^==[0-9]+== ?ERROR|^SUMMARY|Test unit written' "$root/build/fuzz/findings/$t"/*.log >&2 || true
    failed=1
  fi
  summary "$t"
  i=$((i + 1))
done
exit $failed
