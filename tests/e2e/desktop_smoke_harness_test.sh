#!/usr/bin/env bash
# The desktop smoke test itself, over a fake Hub that cannot open its display: once the first Hub has
# ended the test fails at once, printing that Hub's standard error, starts nothing further and leaves
# no folder behind.
set -euo pipefail
smoke="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tmp" "$work/config"
cat >"$work/fake-hub" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_LOG"
[ "${1:-}" = --ostv-vst3-helper ] && exit 1
echo "Could not start the Hub: Cannot open the display." >&2
exit 1
FAKE
chmod +x "$work/fake-hub"

failed=0
expect() {  # expect <description> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failed=1; fi
}
status=0
env -u DISPLAY FAKE_LOG="$work/starts" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/config" \
  sh "$smoke" "$work/fake-hub" "$work/screens" >"$work/out" 2>&1 || status=$?
cat "$work/out"
echo "---"

normal_starts() { grep -cv '^--ostv-vst3-helper' "$work/starts" || true; }
expect "the smoke test fails" [ "$status" -ne 0 ]
expect "it says that the first Hub ended" grep -q '^not ok - the first Hub ended with code 1 before the test was done$' "$work/out"
expect "it prints the Hub's standard error" grep -qx 'Could not start the Hub: Cannot open the display.' "$work/out"
expect "it starts no Hub after the first one ended (started $(normal_starts))" [ "$(normal_starts)" -eq 1 ]
expect "it leaves no folder behind" [ -z "$(ls -A "$work/tmp")" ]
exit "$failed"
