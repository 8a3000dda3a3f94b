#!/bin/sh
# Runs one Windows program under Wine in a project-local prefix, 32-bit
# unless UFDK_WINEARCH=win64:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The first run creates the prefix. Every run makes sure a persistent server
# with the prefix's background services is up, started with its standard
# streams on /dev/null: services started by a test's own wine process would
# inherit the test's output pipe and CTest would wait for them.
set -eu
prefix=$1
shift

export WINEPREFIX="$prefix" WINEARCH="${UFDK_WINEARCH:-win32}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Linger a while after the last program ends, so that a test run shares one
# server, and the server still goes away by itself afterwards.
linger=${UFDK_WINESERVER_LINGER:-120}

boot() {
  if [ ! -f "$prefix/.ufdk-ready" ]; then
    mkdir -p "$prefix"
    # A fresh prefix: create it, let its first server go, then set the values
    # that keep crashes and windows from waiting for a person.
    wineboot -i
    wineserver -w
    regfile="$prefix/.ufdk-settings.reg"
    printf '%s\r\n' 'REGEDIT4' '' \
      '[HKEY_CURRENT_USER\Software\Wine\WineDbg]' '"ShowCrashDialog"=dword:00000000' '' \
      '[HKEY_CURRENT_USER\Software\Wine\Drivers]' '"Graphics"="null"' '' >"$regfile"
    wine regedit /S "$regfile"
    wineserver -w
    touch "$prefix/.ufdk-ready"
  fi
  # Exit status 2: a server already runs for this prefix.
  if wineserver -p"$linger"; then
    wineboot
  fi
}

if [ "${1:-}" = "--boot" ]; then
  boot
  exit 0
fi

# One run at a time boots; -o keeps the lock out of the server and services,
# which outlive this run.
mkdir -p "$(dirname "$prefix")"
flock -o "$prefix.lock" "$0" "$prefix" --boot </dev/null >/dev/null 2>&1

exec wine "$@"
