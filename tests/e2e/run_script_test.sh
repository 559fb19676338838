#!/usr/bin/env bash
# scripts/run over a fake cmake and a fake Hub: a failed build shows its errors, and Ctrl-C while the
# Hub runs under Xvfb ends the Hub and leaves no folder behind (xvfb-run's own among them).
set -euo pipefail
scripts="$1"
for tool in Xvfb xvfb-run xauth dbus-run-session setsid; do  # setsid: scripts/run itself
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: skipped"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/build/dev/src" "$repo/build/dev/tools" "$work/fake" "$work/tmp"
cp "$scripts"/* "$repo/scripts/"
printf '#!/bin/sh\n' >"$repo/scripts/setup"
cat >"$work/fake/cmake" <<'FAKE'
#!/bin/sh
[ "$1" = --build ] || exit 0
if [ -n "${FAKE_BUILD_FAILS:-}" ]; then
  echo "[1/2] Building CXX object src/app/CMakeFiles/hub_app.dir/assembly.cpp.o"
  echo "FAILED: src/app/CMakeFiles/hub_app.dir/assembly.cpp.o"
  echo "../../src/app/assembly.cpp:12:3: error: expected ';' before '}' token"
  echo "ninja: build stopped: subcommand failed."
  exit 1
fi
echo "[2/2] Linking CXX executable src/ostrevan-hub"
FAKE
cat >"$repo/build/dev/src/ostrevan-hub" <<'FAKE'
#!/bin/sh
trap 'echo ended >"$FAKE_STATE/hub.ended"; exit 0' TERM
echo $$ >"$FAKE_STATE/hub.pid"
while :; do sleep 0.1; done
FAKE
# xvfb-run -a takes the first display number that looks free, which two runs side by side may both
# take: the real xvfb-run gets a number of this test's own instead.
cat >"$work/fake/xvfb-run" <<FAKE
#!/bin/sh
[ "\$1" = -a ] && shift
exec $(command -v xvfb-run) -n $((2000 + $$ % 60000)) "\$@"
FAKE
chmod +x "$work/fake/xvfb-run" "$work/fake/cmake" "$repo/build/dev/src/ostrevan-hub" "$repo/scripts/"*

failed=0
expect() {  # expect <description> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failed=1; fi
}
# The script as a user starts it: no display, no sudo, the fakes first on the path.
as_user=(env -u DISPLAY -u WAYLAND_DISPLAY -u SUDO_USER PATH="$work/fake:$PATH" TMPDIR="$work/tmp"
  FAKE_STATE="$work" OSTREVAN_HUB_SITE=https://127.0.0.1:9)

status=0
"${as_user[@]}" FAKE_BUILD_FAILS=1 bash "$repo/scripts/run" >"$work/build.out" 2>&1 || status=$?
cat "$work/build.out"
expect "a failed build fails the run" [ "$status" -ne 0 ]
expect "it shows the compiler's error" grep -q "assembly.cpp:12:3: error: expected ';'" "$work/build.out"

# Ctrl-C reaches the terminal's foreground process group: here one of the test's own, led by the script.
# With job control on, the script starts in a group of its own and, as from a terminal, may trap SIGINT
# (a shell ignores it in commands it starts in the background otherwise).
set -m
"${as_user[@]}" bash "$repo/scripts/run" >"$work/run.out" 2>&1 &
started=$!
set +m
for _ in $(seq 600); do [ -s "$work/hub.pid" ] && break; kill -0 "$started" 2>/dev/null || break; sleep 0.1; done
expect "the Hub starts under Xvfb" [ -s "$work/hub.pid" ]
kill -INT -- "-$started" 2>/dev/null || true
wait "$started" || true
cat "$work/run.out"
expect "Ctrl-C ends the Hub" [ -s "$work/hub.ended" ]
expect "it leaves no folder behind (found: $(ls -A "$work/tmp" | tr '\n' ' '))" [ -z "$(ls -A "$work/tmp")" ]
if [ -s "$work/hub.pid" ] && [ ! -s "$work/hub.ended" ]; then kill "$(cat "$work/hub.pid")" 2>/dev/null || true; fi
exit "$failed"
