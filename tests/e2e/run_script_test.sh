#!/usr/bin/env bash
# scripts/run over fakes of cmake, the Hub and the demo site: a failed build shows its errors; Ctrl-C
# while the Hub runs under Xvfb ends the Hub and leaves no folder behind (xvfb-run's own among them); a
# start while a Hub runs hands over to it, says so and photographs nothing; and Ctrl-C while the Hub
# refuses to quit says so and keeps the Hub and the demo site until the Hub ends or a second Ctrl-C.
set -euo pipefail
scripts="$1"
# setsid and flock: scripts/run itself; import: its screenshot
for tool in Xvfb xvfb-run xauth dbus-run-session setsid flock xprop import perl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: skipped"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/build/dev/src" "$repo/build/dev/tools/demo_site" "$work/fake"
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
# The Hub as scripts/run meets it. Started while a Hub runs (one holds the data folder's lock), it hands
# over and ends at once with code 0, showing nothing. Otherwise it holds that lock and a connection to
# its display, and ends, as the real one does, when the display goes. SIGTERM makes it quit, unless a
# plugin install is under way (the file busy): then the quit is refused and the Hub goes on.
cat >"$repo/build/dev/src/ostrevan-hub" <<'FAKE'
#!/usr/bin/env bash
data="$XDG_CONFIG_HOME/com.dadezazuz.hub"
mkdir -p "$data"
exec 9>>"$data/hub.lock"
if ! flock --nonblock 9; then
  echo "$$" >>"$FAKE_STATE/handed-over"
  exit 0
fi
xprop -root -spy >/dev/null 2>&1 9>&- &
display=$!
on_term() {
  if [ -e "$FAKE_STATE/busy" ]; then
    echo refused >>"$FAKE_STATE/hub.refused"
    return
  fi
  echo ended >"$FAKE_STATE/hub.ended"
  kill "$display"
  exit 0
}
trap on_term TERM
echo $$ >"$FAKE_STATE/hub.pid"
while kill -0 "$display" 2>/dev/null; do wait "$display" || true; done
echo "lost its display" >"$FAKE_STATE/hub.display-lost"
exit 1
FAKE
# The demo site: its first four lines, then it serves until SIGINT or SIGTERM. Like the real one, which
# waits for them with sigwait, it takes them even when started with them ignored; its temporary folder
# goes at exit.
cat >"$repo/build/dev/tools/demo_site/ostrevan-demo-site" <<'FAKE'
#!/usr/bin/perl
use strict;
use warnings;
use File::Temp qw(tempdir);
my $folder = tempdir("demo-site.XXXXXX", TMPDIR => 1);
my $stop = 0;
$SIG{INT} = $SIG{TERM} = sub { $stop = 1 };
open(my $pid, '>', "$ENV{FAKE_STATE}/site.pid") or die;
print $pid "$$\n";
close($pid);
$| = 1;
print "listening on https://127.0.0.1:9\nca file $folder/ca.pem\n";
print "account service https://127.0.0.1:10\nbeta key c2l0ZQ==\n";
sleep 1 until $stop;
rmdir $folder;
FAKE
# xvfb-run -a takes the first display number that looks free, which two runs side by side may both
# take: the real xvfb-run gets a number of this run's own instead. It notes the Hub's session (its own
# process group) for the checks.
cat >"$work/fake/xvfb-run" <<FAKE
#!/bin/sh
[ "\$1" = -a ] && shift
cut -d' ' -f5 /proc/\$\$/stat >"\$FAKE_STATE/session"
exec $(command -v xvfb-run) -n \$((2000 + \$\$ % 60000)) "\$@"
FAKE
chmod +x "$work/fake/xvfb-run" "$work/fake/cmake" "$repo/build/dev/src/ostrevan-hub" \
  "$repo/build/dev/tools/demo_site/ostrevan-demo-site" "$repo/scripts/"*

failed=0
expect() {  # expect <description> <command...>
  local what="$1"
  shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; failed=1; fi
}
# Each case has a folder of its own: the fakes' notes, the run's output and its TMPDIR.
case_folder() {
  mkdir -p "$work/$1/tmp"
  echo "$work/$1"
}
# The script as a user starts it: no display, no sudo, the fakes first on the path, the case's notes and
# TMPDIR, and one data folder for every run. `as_user <case folder> [VAR=value...] <command...>`
as_user() {
  local folder="$1"
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY -u SUDO_USER -u OSTREVAN_HUB_SITE -u OSTREVAN_HUB_ACCOUNT_URL \
    PATH="$work/fake:$PATH" TMPDIR="$folder/tmp" FAKE_STATE="$folder" XDG_CONFIG_HOME="$work/config" "$@"
}
# Ctrl-C reaches the terminal's foreground process group: here one of the test's own, led by the script.
# With job control on, the script starts in a group of its own and, as from a terminal, may trap SIGINT
# (a shell ignores it in commands it starts in the background otherwise). Sets `started`.
start_run() {  # start_run <case folder> [VAR=value...]
  set -m
  as_user "$@" bash "$repo/scripts/run" >"$1/run.out" 2>&1 &
  started=$!
  set +m
}
ctrl_c() { kill -INT -- "-$started" 2>/dev/null || true; }
# Waits until a state holds, for as long as the run started last goes on (one last look once it ended).
wait_for() {
  for _ in $(seq 1200); do
    "$@" && return 0
    kill -0 "$started" 2>/dev/null || break
    sleep 0.1
  done
  "$@"
}
running() { kill -0 "$(cat "$1")" 2>/dev/null; }
ended() { [ -s "$1" ] && ! kill -0 "$(cat "$1")" 2>/dev/null; }
session_ended() { [ -s "$1/session" ] && ! kill -0 -- "-$(cat "$1/session")" 2>/dev/null; }
empty() { [ -z "$(ls -A "$1")" ]; }
# The same bytes as the copy, written at the same moment.
untouched() { cmp -s "$1" "$2" && [ "$(stat -c %y "$1")" = "$3" ]; }
# Whatever a failed case left running ends with the test: a fake, still the noted process.
stop_left_over() {
  local folder="$1" note pid
  for note in hub.pid site.pid; do
    pid="$(cat "$folder/$note" 2>/dev/null || true)"
    if [ -n "$pid" ] && grep -qaF "$repo/build/dev/" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

build="$(case_folder build)"
status=0
as_user "$build" FAKE_BUILD_FAILS=1 OSTREVAN_HUB_SITE=https://127.0.0.1:9 \
  bash "$repo/scripts/run" >"$build/run.out" 2>&1 || status=$?
cat "$build/run.out"
expect "a failed build fails the run" [ "$status" -ne 0 ]
expect "it shows the compiler's error" grep -q "assembly.cpp:12:3: error: expected ';'" "$build/run.out"

quit="$(case_folder quit)"
start_run "$quit" OSTREVAN_HUB_SITE=https://127.0.0.1:9
wait_for [ -s "$quit/hub.pid" ] || true
expect "the Hub starts under Xvfb" [ -s "$quit/hub.pid" ]
ctrl_c
wait "$started" || true
cat "$quit/run.out"
expect "Ctrl-C ends the Hub" [ -s "$quit/hub.ended" ]
expect "it leaves no folder behind (found: $(ls -A "$quit/tmp" | tr '\n' ' '))" empty "$quit/tmp"
expect "no process of its session is left" session_ended "$quit"
stop_left_over "$quit"

# A second start while a Hub runs: the first run's Hub keeps its window and its screenshot.
first="$(case_folder first)"
start_run "$first" OSTREVAN_HUB_SITE=https://127.0.0.1:9
first_run=$started
wait_for grep -q "^screenshot: " "$first/run.out" || true
expect "the first run photographs its Hub" grep -q "^screenshot: " "$first/run.out"
shot="$repo/build/dev/screens/run.png"
cp -p "$shot" "$work/first.png" 2>/dev/null || true
shot_written="$(stat -c %y "$shot" 2>/dev/null || true)"
second="$(case_folder second)"
status=0
as_user "$second" OSTREVAN_HUB_SITE=https://127.0.0.1:9 bash "$repo/scripts/run" >"$second/run.out" 2>&1 ||
  status=$?
cat "$second/run.out"
expect "the second start hands over to the running Hub" [ -s "$second/handed-over" ]
expect "the second run ends with code 0 (got $status)" [ "$status" -eq 0 ]
expect "it says the Hub runs already" \
  grep -qxF "The Hub is already running; its window was brought to the front." "$second/run.out"
expect "it photographs nothing" [ -z "$(grep "^screenshot: " "$second/run.out")" ]
expect "the first screenshot is untouched" untouched "$shot" "$work/first.png" "$shot_written"
expect "the first run's Hub goes on" running "$first/hub.pid"
started=$first_run
ctrl_c
wait "$started" || true
cat "$first/run.out"
expect "Ctrl-C then ends the first run's Hub" [ -s "$first/hub.ended" ]
expect "no process of its session is left" session_ended "$first"
expect "neither run leaves a folder behind" empty "$first/tmp"
expect "neither run leaves a folder behind" empty "$second/tmp"
stop_left_over "$first"

# Ctrl-C while a plugin install runs: the Hub refuses to quit; a second Ctrl-C, or the end of the
# install, ends it all.
refusal="The Hub did not quit: a plugin install or a Hub update is under way."
refusal+=" It quits once that work has ended; Ctrl-C again ends it now."
for ending in "a second Ctrl-C" "the end of the install"; do
  busy="$(case_folder "busy-${ending// /-}")"
  touch "$busy/busy"
  start_run "$busy"
  wait_for [ -s "$busy/hub.pid" ] || true
  expect "the run starts the demo site" [ -s "$busy/site.pid" ]
  expect "the run starts the Hub" [ -s "$busy/hub.pid" ]
  ctrl_c
  wait_for grep -qxF "$refusal" "$busy/run.out" || true
  expect "Ctrl-C while the Hub refuses to quit says why" grep -qxF "$refusal" "$busy/run.out"
  expect "the Hub was asked to quit and refused" [ -s "$busy/hub.refused" ]
  expect "the Hub goes on" running "$busy/hub.pid"
  expect "its display goes on" [ ! -e "$busy/hub.display-lost" ]
  expect "the demo site goes on" running "$busy/site.pid"
  expect "the run goes on" kill -0 "$started"
  expect "its folder is kept" [ -n "$(ls -A "$busy/tmp")" ]
  if [ "$ending" = "a second Ctrl-C" ]; then
    ctrl_c
  else
    rm "$busy/busy"
  fi
  status=0
  wait "$started" || status=$?
  cat "$busy/run.out"
  expect "$ending ends the Hub" ended "$busy/hub.pid"
  expect "$ending ends the demo site" ended "$busy/site.pid"
  expect "$ending leaves no process of the Hub's session" session_ended "$busy"
  expect "$ending leaves no folder behind (found: $(ls -A "$busy/tmp" | tr '\n' ' '))" empty "$busy/tmp"
  expect "the run ends as interrupted (got $status)" [ "$status" -eq 130 ]
  stop_left_over "$busy"
done
exit "$failed"
