#!/bin/sh
# The display harness itself: a client that comes after the last one left finds the X server as that one
# left it (a server that reset itself meanwhile dropped what it held, and dropped a client connecting
# during the reset); a test that fails is followed by the X server's log, one that passes is not.
# Usage: run_under_xvfb_test.sh <run_under_xvfb.sh>
harness="$1"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
expect() {  # expect <description> <command...>
  what="$1"
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failed=1; fi
}

# Each client alone on the display, one after the other, as the smoke test's polls are.
sh "$harness" sh -c 'xprop -root -f _HUB_HARNESS_PROBE 8s -set _HUB_HARNESS_PROBE kept &&
  for i in 1 2 3 4 5; do xprop -root _HUB_HARNESS_PROBE || exit 1; done' >"$work/kept" 2>&1
status=$?
[ "$status" -eq 77 ] && { cat "$work/kept"; exit 77; }
cat "$work/kept"
expect "the harness runs a passing test to its end (got $status)" [ "$status" -eq 0 ]
expect "each later client finds the root window's property" \
  [ "$(grep -cx '_HUB_HARNESS_PROBE(STRING) = "kept"' "$work/kept")" -eq 5 ]
expect "a passing test is not followed by the server's log" sh -c "! grep -q '^--- log of the X server' '$work/kept'"

sh "$harness" sh -c 'xdpyinfo >/dev/null && echo "the test failed" && exit 3' >"$work/failed" 2>&1
status=$?
cat "$work/failed"
expect "a failing test's code is the harness's (got $status)" [ "$status" -eq 3 ]
expect "the X server's log follows the test's output" \
  sh -c "sed -n '/^the test failed\$/,\$p' '$work/failed' | grep -q '^--- log of the X server on :[0-9]*\$'"
expect "the log shows each client's connection and end" \
  sh -c "grep -q 'client [0-9]* connected from local host' '$work/failed' && grep -q 'client [0-9]* disconnected' '$work/failed'"
exit "$failed"
