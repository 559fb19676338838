#!/bin/sh
# The whole program in a real window: run under tests/platform/shell/run_under_xvfb.sh.
# Usage: desktop_smoke.sh <ostrevan-hub> <screenshot folder>
set -u
hub="$1"
screens="$2"
mkdir -p "$screens"
work=$(mktemp -d) || exit 1
first=""
cleanup() {
  [ -n "$first" ] && kill "$first" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
failed=0
# Whether the first Hub still runs: one that has ended stays a zombie until it is waited for.
first_running() {
  state=$(sed 's/.*) //' "/proc/$first/stat" 2>/dev/null | cut -c 1)
  [ -n "$state" ] && [ "$state" != Z ]
}
# Once the first Hub has ended nothing after it can pass: the test ends at once, with its standard error.
stop_if_first_ended() {
  [ -n "$first" ] || return 0
  first_running && return 0
  wait "$first"
  code=$?
  first=""
  echo "not ok - the first Hub ended with code $code before the test was done"
  echo "--- stderr of the Hub"
  cat "$work/first.err"
  exit 1
}
check() {  # check <description> <command...>
  stop_if_first_ended
  what="$1"
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failed=1; fi
}
wait_for() {  # wait_for <seconds> <command...>
  limit=$(( $1 * 10 ))
  shift
  i=0
  while [ $i -lt $limit ]; do
    stop_if_first_ended
    "$@" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
exit_code_within() {  # exit_code_within <seconds> <expected> <command...>; no window may appear
  seconds="$1"; expected="$2"; shift 2
  timeout "$seconds" "$@" >"$work/out" 2>&1
  [ "$?" -eq "$expected" ]
}

# The helper switch with the wrong count of arguments ends at once, before anything is built. The limits
# of these checks only guard against a hang: on a loaded machine the sanitized executable may take many
# seconds just to load.
check "helper switch alone exits 1" exit_code_within 120 1 "$hub" --ostv-vst3-helper
check "helper switch with a port and a nonce exits 1" exit_code_within 120 1 "$hub" --ostv-vst3-helper 1 nonce
check "helper switch without a listener exits 1" exit_code_within 120 1 "$hub" --ostv-vst3-helper "$work/none/helper.sock"

export OSTREVAN_HUB_TRACE_COMMANDS="$work/trace"
# The web view's data folder (local storage, the account session among it) is narrowed to its owner,
# also when an older run left it open to others.
export XDG_DATA_HOME="$work/data"
mkdir -p "$work/data/com.dadezazuz.hub/webview" && chmod 755 "$work/data/com.dadezazuz.hub/webview"
"$hub" >"$work/first.out" 2>"$work/first.err" &
first=$!

window_of() { xdotool search --onlyvisible --name '^Ostrevan Hub$' | head -n 1; }
check "the window titled Ostrevan Hub maps" wait_for 60 sh -c "xdotool search --onlyvisible --name '^Ostrevan Hub$' | grep -q ."
window=$(window_of)
geometry=$(xdotool getwindowgeometry "$window" 2>/dev/null | sed -n 's/.*Geometry: //p')
check "the window is 960x640 (got $geometry)" [ "$geometry" = "960x640" ]
check "the page calls the back end and gets its answer" wait_for 60 grep -q '^answer ' "$work/trace"
check "the web view's data folder has mode 700" [ "$(stat -c %a "$work/data/com.dadezazuz.hub/webview")" = "700" ]
check "without a tray host the start goes on without a tray" grep -q "^Hub tray unavailable; background window hiding disabled$" "$work/first.err"
sleep 1
import -window root "$screens/desktop-smoke.png" && echo "screenshot: $screens/desktop-smoke.png"

# A second start hands over to the running Hub and exits 0; so do the switch in capitals and the switch
# as the second argument, which are the normal Hub.
check "a second start exits 0" exit_code_within 120 0 "$hub"
check "the helper switch in capitals starts the normal Hub" exit_code_within 120 0 "$hub" --OSTV-VST3-HELPER 1 2
check "the helper switch as the second argument starts the normal Hub" exit_code_within 120 0 "$hub" --from-login --ostv-vst3-helper 1 2
check "the first Hub keeps running" first_running

# A start from a session with another runtime folder finds no running Hub to hand over to, but the
# data folder is held: it ends with code 1 and one line on standard error, before any window or save.
data="$XDG_CONFIG_HOME/com.dadezazuz.hub"
files_of() { (cd "$data" && find . -type f -exec md5sum {} + | sort); }
before=$(files_of)
mkdir -p "$work/other-run" && chmod 700 "$work/other-run"
check "a second Hub with another runtime folder exits 1" \
  exit_code_within 120 1 env XDG_RUNTIME_DIR="$work/other-run" "$hub"
check "it says why in one line on standard error" \
  [ "$(cat "$work/out")" = "Could not start the Hub: another Ostrevan Hub is running with the data folder $data" ]
check "it changed none of the first Hub's files" [ "$(files_of)" = "$before" ]
check "the first Hub keeps running after it" first_running
check "one window is mapped" [ "$(xdotool search --onlyvisible --name '^Ostrevan Hub$' | wc -l)" -eq 1 ]

# An exit request passes the idle gate and ends the Hub with code 0.
kill -TERM "$first"
wait "$first"
code=$?
first=""
check "an exit request ends the Hub with code 0 (got $code)" [ "$code" -eq 0 ]
[ "$failed" -eq 0 ] || { echo "--- stderr of the Hub"; cat "$work/first.err"; }
exit "$failed"
