#!/bin/sh
# Runs a test binary under its own X server and its own session bus (dbus-run-session), with a
# throw-away home and runtime folder. Exits 77 (skipped) when any of them is missing.
# The X server picks a free display itself (-displayfd), so tests running side by side never race for
# one display number, and the test starts once a client (xdpyinfo) is answered on it. The WebKit switches below are for Xvfb only; the product never sets them.
# NOTE: an X server resets itself when its last client leaves, and a client that connects meanwhile is
# dropped. Here clients come and go alone (xdpyinfo above, a test's xdotool polls), so a window opening
# at that moment could not open its display now and then on a loaded machine: -noreset keeps the server
# as it is. -audit 4 logs each client's connection, with its process id, and its end; when the test
# fails, that log follows its output.
for tool in Xvfb xdpyinfo dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: skipped"; exit 77; }
done
home=$(mktemp -d) || exit 1
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT INT TERM
mkdir -p "$home/run" && chmod 700 "$home/run"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -audit 4 3>"$home/display" 2>"$home/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$home/display" ] && [ $i -lt 300 ]; do
  sleep 0.1
  i=$((i + 1))
done
if [ ! -s "$home/display" ]; then
  echo "Xvfb did not start:"
  cat "$home/xvfb.log"
  exit 1
fi
display=":$(head -n 1 "$home/display")"
# The test starts only once the display answers a client.
i=0
until DISPLAY="$display" xdpyinfo >/dev/null 2>&1; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ $i -ge 300 ]; then
    echo "Xvfb reported $display but does not answer on it:"
    cat "$home/xvfb.log"
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
status=0
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  dbus-run-session -- "$@" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
  echo "--- log of the X server on $display"
  cat "$home/xvfb.log"
fi
exit "$status"
