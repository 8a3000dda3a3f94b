#!/usr/bin/env bash
# Builds ufdk and takes a short tour of what a user does with a drive, on the
# built-in virtual drive (made fresh for the tour).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target ufdk_tool >/dev/null

export XDG_DATA_HOME="$PWD/build/tour-data"
rm -rf "$XDG_DATA_HOME"
ufdk() { echo; echo "\$ ufdk $*"; build/default/tools/ufdk/ufdk "$@"; }

ufdk version
ufdk scan
ufdk emu info "$XDG_DATA_HOME/ufdk/builtin-drive.img"
