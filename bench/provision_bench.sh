#!/usr/bin/env bash
# Provisioning throughput: one drive alone next to eight drives in parallel,
# in one run, from the same recipe on the same kind of virtual drive. Prints
# the times and the ratio of the throughputs (drives per second); the goal is
# at least 0.8 x 8 where the machine has eight cores to spare. Beside them the
# bytes each drive costs the process (its reads and writes over the payload):
# the sources are read once per run, so eight drives share that read.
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

# The same division and formats without the sources: what a drive costs beyond its payload.
sed -e '/"cdrom"/d' -e '/"hidden_files"/d' "$work/recipe.json" >"$work/bare.json"

families=(tv7122 tv7126 tv7140ab)
drives=()
for i in $(seq 0 7); do
  "$ufdk" emu create "$work/d$i.img" --family "${families[i % 3]}" --size "$size" >/dev/null
  drives+=("$work/d$i.img")
done

# One provisioning run over the given images: its milliseconds, then the
# bytes the process read and wrote (rchar and wchar of /proc, which a shell
# gains from the child it waited for).
run_once() {
  local start end io recipe=${recipe:-$work/recipe.json}
  start=$(date +%s%N)
  io=$(sh -c '"$@" >/dev/null 2>"$UFDK_BENCH_STDERR" || exit 1
              sed -n "s/^[rw]char: //p" /proc/$$/io' sh \
    "$ufdk" provision "$recipe" "$@" --yes --secrets-file "$work/secrets.txt") ||
    { cat "$work/stderr" >&2; exit 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000)) $io
}
export UFDK_BENCH_STDERR=$work/stderr

# The median of the rounds.
median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#} + 1) / 2))p"; }

one=() eight=()
for _ in $(seq "$rounds"); do
  read -r ms r1 w1 < <(run_once "${drives[0]}")
  one+=("$ms")
  read -r ms r8 w8 < <(run_once "${drives[@]}")
  eight+=("$ms")
done
read -r _ rb wb < <(recipe=$work/bare.json run_once "${drives[0]}")
t1=$(median "${one[@]}")
t8=$(median "${eight[@]}")
payload=$(($(stat -c %s "$work/cd.iso") + $(stat -c %s "$work/hidden.bin")))
load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo "?")
awk -v t1="$t1" -v t8="$t8" -v cores="$(nproc)" -v load="$load" -v payload="$payload" \
    -v moved1=$((r1 + w1)) -v moved8=$((r8 + w8)) -v bare=$((rb + wb)) 'BEGIN {
  ratio = (t8 > 0) ? 8 * t1 / t8 : 0
  printf "provision, %s drives of %s\n", 8, "'"$size"'"
  printf "  one drive:    %6d ms  (%.2f drives/s)\n", t1, 1000 / t1
  printf "  eight drives: %6d ms  (%.2f drives/s)\n", t8, 8000 / t8
  printf "  throughput ratio eight/one: %.2f (goal >= 6.40 with 8 cores free; %d cores, load %s)\n", ratio, cores, load
  printf "  time ratio eight/one: %.2f (goal <= 1.25)\n", (t1 > 0) ? t8 / t1 : 0
  printf "  bytes per drive (read and written by the process), payload %.1f MB:\n", payload / 1e6
  printf "    one drive:    %7.1f MB moved, %.2f x the payload\n", moved1 / 1e6, moved1 / payload
  printf "    eight drives: %7.1f MB moved, %.2f x the payload\n", moved8 / 8e6, moved8 / 8 / payload
  printf "    the formats and checks alone: %.1f MB; beyond them, with the source read shared:\n", bare / 1e6
  printf "      one drive %.2f x, each of eight %.2f x the payload (goal <= 2 + 1/8 for eight)\n", (moved1 - bare) / payload, (moved8 / 8 - bare) / payload
}'
