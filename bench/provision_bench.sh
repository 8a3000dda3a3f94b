#!/usr/bin/env bash
# Provisioning throughput: one drive alone next to eight drives in parallel,
# in one run, from the same recipe on the same kind of virtual drive. Prints
# the times and the ratio of the throughputs (drives per second); the goal is
# at least 0.8 x 8 where the machine has eight cores to spare.
#
#   bench/provision_bench.sh [UFDK_BINARY] [DRIVE_SIZE] [ROUNDS]
# (UFDK_BENCH_CDROM_MIB: the CD-ROM payload, 64 MiB unless set)
set -euo pipefail

ufdk=${1:-build/default/tools/ufdk/ufdk}
size=${2:-2G}
rounds=${3:-3}
[ -x "$ufdk" ] || { echo "no ufdk binary at $ufdk (build the default preset first)" >&2; exit 1; }
command -v xorriso >/dev/null || { echo "xorriso is needed for the CD-ROM image" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ufdk-provision-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/xdg

mkdir -p "$work/tree"
head -c $((${UFDK_BENCH_CDROM_MIB:-64} << 20)) /dev/urandom >"$work/tree/PAYLOAD.BIN"
xorriso -as mkisofs -quiet -o "$work/cd.iso" "$work/tree"
head -c $((1 << 20)) /dev/urandom >"$work/hidden.bin"
printf 'Bench-Pass-1\nbench hint\n' >"$work/secrets.txt"
cat >"$work/recipe.json" <<JSON
{
  "hidden_sectors": 8192,
  "cdrom": {"image": "cd.iso"},
  "luns": [{"sectors": 400000, "private_sectors": 100000, "label": "BENCH0"},
           {"sectors": "rest", "label": "BENCH1"}],
  "identity": {"vendor": "BENCH", "product": "Provision"},
  "serial": {"pattern": "BN%08u", "start": 1, "state": "serial.state"},
  "hidden_files": [{"name": "hidden.bin", "source": "hidden.bin"}],
  "format": true
}
JSON

families=(tv7122 tv7126 tv7140ab)
drives=()
for i in $(seq 0 7); do
  "$ufdk" emu create "$work/d$i.img" --family "${families[i % 3]}" --size "$size" >/dev/null
  drives+=("$work/d$i.img")
done

# Milliseconds of one provisioning run over the given images.
run_ms() {
  local start end
  start=$(date +%s%N)
  "$ufdk" provision "$work/recipe.json" "$@" --yes --secrets-file "$work/secrets.txt" \
    >/dev/null 2>"$work/stderr" || { cat "$work/stderr" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# The median of the rounds.
median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#} + 1) / 2))p"; }

one=() eight=()
for _ in $(seq "$rounds"); do
  one+=("$(run_ms "${drives[0]}")")
  eight+=("$(run_ms "${drives[@]}")")
done
t1=$(median "${one[@]}")
t8=$(median "${eight[@]}")
load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?")
awk -v t1="$t1" -v t8="$t8" -v cores="$(nproc)" -v load="$load" 'BEGIN {
  ratio = (t8 > 0) ? 8 * t1 / t8 : 0
  printf "provision, %s drives of %s\n", 8, "'"$size"'"
  printf "  one drive:    %6d ms  (%.2f drives/s)\n", t1, 1000 / t1
  printf "  eight drives: %6d ms  (%.2f drives/s)\n", t8, 8000 / t8
  printf "  throughput ratio eight/one: %.2f (goal >= 6.40 with 8 cores free; %d cores, load %s)\n", ratio, cores, load
  printf "  time ratio eight/one: %.2f (goal <= 1.25)\n", (t1 > 0) ? t8 / t1 : 0
}'
