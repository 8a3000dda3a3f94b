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

echo; echo "== The hidden area as a file store"
echo "notes kept out of sight" >"$work/notes.txt"
ufdk --yes hidden E init
ufdk hidden E put "$work/notes.txt" notes.txt
ufdk hidden E ls
ufdk hidden E stat notes.txt
ufdk hidden E get notes.txt "$work/notes.out"
cat "$work/notes.out"
ufdk hidden E check

if has format; then
  echo; echo "== Formatting the public area"
  ufdk --yes format E --label PUBLIC
  ufdk info E
fi

echo; echo "== A password for the private area, then login and logout"
printf '\n%s\n' "tour-secret" >"$work/change.pw"
printf '%s\n' "tour-secret" >"$work/login.pw"
ufdk password E change --password-file "$work/change.pw" --hint "the tour's"
ufdk password E exists
ufdk password E hint
ufdk login E --password-file "$work/login.pw"
ufdk status E
if has format; then ufdk --yes format E --private; fi
ufdk logout E
ufdk status E

if has partition; then
  echo; echo "== Re-dividing the flash"
  ufdk partition E show
fi
if has cdrom; then
  echo; echo "== The CD-ROM area"
  ufdk cdrom E size
fi
rm -f "$work"/*.pw
