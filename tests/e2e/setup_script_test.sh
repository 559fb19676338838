#!/usr/bin/env bash
# scripts/setup on a desktop user's machine and on CI, with apt-get, sudo, dpkg-query and id replaced by
# fakes that log their calls: only the missing packages are installed, through sudo when not root and
# named first, directly as root, and nothing calls apt-get or sudo when everything is present.
set -euo pipefail
setup="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/repo/scripts" "$work/fake" "$work/tools"
cp "$setup" "$work/repo/scripts/setup"
for tool in bash grep dirname env cat; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
cat >"$work/fake/dpkg-query" <<'FAKE'
#!/bin/sh
for package in "$@"; do
  case "$package" in -*) continue ;; esac
  listed=yes
  for missing in $FAKE_MISSING; do [ "$missing" = "$package" ] && listed=no; done
  [ "$listed" = yes ] && echo "$package install ok installed"
done
exit 0
FAKE
cat >"$work/fake/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$work/fake/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
FAKE
cat >"$work/fake/sudo" <<'FAKE'
#!/bin/sh
echo "sudo $1" >>"$FAKE_LOG"
exec "$@"
FAKE
cat >"$work/fake/npm" <<'FAKE'
#!/bin/sh
FAKE
chmod +x "$work/fake/"*

failures=0
# run <label> <uid> <missing packages> <with sudo: yes|no> <expected exit> <expected log> <expected stderr>
run() {
  local label="$1" uid="$2" missing="$3" with_sudo="$4" code="$5" log="$6" message="$7"
  rm -f "$work/log" "$work/err"
  touch "$work/log"
  local path="$work/fake:$work/tools"
  if [ "$with_sudo" = no ]; then
    mkdir -p "$work/nosudo"
    for f in "$work/fake/"*; do [ "$(basename "$f")" = sudo ] || ln -sf "$f" "$work/nosudo/"; done
    path="$work/nosudo:$work/tools"
  fi
  local got=0
  env -i PATH="$path" FAKE_UID="$uid" FAKE_MISSING="$missing" FAKE_LOG="$work/log" \
    bash "$work/repo/scripts/setup" 2>"$work/err" || got=$?
  if [ "$got" != "$code" ] || [ "$(cat "$work/log")" != "$log" ] || [ "$(cat "$work/err")" != "$message" ]; then
    echo "FAIL: $label (exit $got)"
    echo "--- calls:"; cat "$work/log"
    echo "--- standard error:"; cat "$work/err"
    failures=$((failures + 1))
  else
    echo "ok: $label"
  fi
}

run "a user with everything present: no apt-get, no sudo" 1000 "" yes 0 "" ""
run "root with everything present: no apt-get" 0 "" yes 0 "" ""
run "a user with two missing packages: sudo, only those two" 1000 "7zip minisign" yes 0 \
  "sudo env
apt-get update -qq
sudo env
apt-get install -y -qq --no-install-recommends 7zip minisign" \
  "scripts/setup: installing missing packages with sudo: 7zip minisign"
run "root with one missing package: apt-get directly" 0 "xdotool" yes 0 \
  "apt-get update -qq
apt-get install -y -qq --no-install-recommends xdotool" ""
run "a user without sudo: the missing packages named, nothing installed" 1000 "xdotool" no 1 "" \
  "scripts/setup: these packages are missing: xdotool
scripts/setup: install them as root (apt-get install xdotool) or install sudo"

[ "$failures" -eq 0 ]
