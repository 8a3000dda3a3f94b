#!/usr/bin/env bash
# How ufdk.exe loads UFDK.dll, under Wine: beside it, the load and unload
# lines stay out of the tool's output whatever the caller's UFDK_LOAD_LINES
# says; with no UFDK.dll (one in the working directory does not count), or
# one that lacks a call, the run ends with a message and status 1 instead of
# an unhandled exception.
#   library_load.sh DIR DLL_WITHOUT_CALLS RUNNER... UFDK_EXE
set -euo pipefail
dir=$1
without_calls=$2
shift 2
runner=("${@:1:$#-1}")
exe=${*: -1}
rm -rf "$dir"
mkdir -p "$dir/alone" "$dir/without-calls"
fail() {
  echo "$*" >&2
  exit 1
}

# run EXE ARGS...: sets out, err and status.
run() {
  status=0
  "${runner[@]}" "$@" >"$dir/out" 2>"$dir/err" || status=$?
  out=$(tr -d '\r' <"$dir/out")
  err=$(tr -d '\r' <"$dir/err")
}

for setting in unset on off; do
  if [[ $setting == unset ]]; then
    unset UFDK_LOAD_LINES
  else
    export UFDK_LOAD_LINES=$setting
  fi
  run "$exe" --json version
  ((status == 0)) || fail "UFDK_LOAD_LINES $setting: status $status: $err"
  [[ $out == '{"tool":"'* && $out != *$'\n'* ]] ||
    fail "UFDK_LOAD_LINES $setting: stdout is not one JSON line: [$out]"
  [[ "$out$err" != *"Library be"* ]] || fail "UFDK_LOAD_LINES $setting: a load line: [$out] [$err]"
done

unset UFDK_LOAD_LINES

cp "$exe" "$dir/alone/"
run "$dir/alone/ufdk.exe" version
((status == 1)) || fail "without UFDK.dll: status $status, expected 1"
[[ -z $out ]] || fail "without UFDK.dll: stdout [$out]"
[[ $err == "ufdk: cannot load UFDK.dll"*"beside ufdk.exe"* ]] || fail "without UFDK.dll: stderr [$err]"
run "$dir/alone/ufdk.exe" --json version
((status == 1)) || fail "without UFDK.dll, --json: status $status"
[[ $out == '{"error":{"code":1001,"name":"UFDK_TOOL_FAILED","message":"cannot load UFDK.dll'* ]] ||
  fail "without UFDK.dll, --json: stdout [$out]"

# One in the working directory is not taken for it.
cp "$without_calls" "$dir/"
pushd "$dir" >/dev/null
run "$dir/alone/ufdk.exe" version
popd >/dev/null
((status == 1)) || fail "UFDK.dll in the working directory: status $status, expected 1"
[[ $err == "ufdk: cannot load UFDK.dll"* ]] || fail "UFDK.dll in the working directory was loaded: [$err]"

cp "$exe" "$without_calls" "$dir/without-calls/"
run "$dir/without-calls/ufdk.exe" version
((status == 1)) || fail "UFDK.dll without the calls: status $status, expected 1"
[[ $err == "ufdk: UFDK.dll has no UFDK_"*"older than this tool"* ]] ||
  fail "UFDK.dll without the calls: stderr [$err]"

echo "ufdk.exe: no load lines; a missing UFDK.dll or call ends the run with a message"
rm -rf "$dir"
