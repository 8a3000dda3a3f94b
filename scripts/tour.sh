#!/usr/bin/env bash
# Builds ufdk and takes a short tour of what a user does with a drive, on the
# built-in virtual drive (made fresh for the tour under build/tour-data).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ufdk_tool >/dev/null

export XDG_DATA_HOME="$PWD/build/tour-data"
rm -rf "$XDG_DATA_HOME"
mkdir -p "$XDG_DATA_HOME"
work="$XDG_DATA_HOME/work"
mkdir -p "$work"
bin="$PWD/build/default/tools/ufdk/ufdk"
ufdk() { echo; echo "\$ ufdk $*"; "$bin" "$@"; }
has() { "$bin" --help 2>/dev/null | grep -qE "^  $1( |$)"; }

echo "== What is attached: the built-in virtual drive (one data LUN behind a hidden area)"
ufdk version
ufdk scan
ufdk info E
ufdk emu info "$XDG_DATA_HOME/ufdk/builtin-drive.img"

echo; echo "== Identity"
ufdk serial E set TOUR0000000000000042
ufdk serial E

echo; echo "== Re-dividing the flash: a bigger hidden area and a CD-ROM (record 0, so it shows first)"
ufdk partition E show
ufdk --yes partition E set --hidden 4096 --cdrom 8192 --spare 0
ufdk scan
ufdk partition F show

echo; echo "== Two areas on the data LUN: public, and a private part behind a password"
printf '%s\n%s\n' "tour-secret" "the tour's" >"$work/secrets"
ufdk --yes removable F set --lun0 249856 --lun0-private 65536 --lun0-label TOURDATA --secrets-file "$work/secrets"
ufdk removable F show
ufdk password F exists
ufdk password F hint

echo; echo "== The hidden area as a file store"
echo "notes kept out of sight" >"$work/notes.txt"
ufdk --yes hidden F init
ufdk hidden F put "$work/notes.txt" notes.txt
ufdk hidden F ls
ufdk hidden F stat notes.txt
ufdk hidden F get notes.txt "$work/notes.out"
cat "$work/notes.out"
ufdk hidden F check

echo; echo "== Formatting the public area, then logging in to the private one"
ufdk --yes format F --label PUBLIC
ufdk info F
printf '%s\n' "tour-secret" >"$work/login.pw"
ufdk login F --password-file "$work/login.pw"
ufdk status F
ufdk --yes format F --private
ufdk info F
ufdk logout F
ufdk status F

echo; echo "== The CD-ROM area"
head -c 1048576 /dev/urandom >"$work/disc.img"
ufdk cdrom E size
ufdk --yes cdrom E write "$work/disc.img"
ufdk cdrom E refresh
rm -f "$work"/*.pw "$work/secrets"
