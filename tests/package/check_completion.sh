#!/usr/bin/env bash
# The bash completion offers verbs, actions, letters and options where they go.
set -euo pipefail
# shellcheck source=/dev/null
source "$1"
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ufdk
  echo "${COMPREPLY[*]}"
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [[ " $got " == *" $want "* ]] || { echo "ufdk $*: '$want' not offered (got: $got)" >&2; exit 1; }
}
expect scan ufdk sc
expect hidden ufdk -d F=x.img hid
expect G ufdk password G
expect change ufdk password G ch
expect put ufdk hidden G p
expect --label ufdk format G --la
expect --json ufdk scan --js
expect tv7126 ufdk emu create x.img --family tv71
expect --family ufdk emu create x.img --fa
echo "completion offers verbs, actions, letters and options"
