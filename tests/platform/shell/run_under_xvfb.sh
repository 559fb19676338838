#!/bin/sh
# Runs a test binary under its own X server (xvfb-run) and its own session bus (dbus-run-session),
# with a throw-away home and runtime folder. Exits 77 (skipped) when any of them is missing.
# The WebKit switches below are for Xvfb only; the product never sets them.
for tool in Xvfb xvfb-run xauth dbus-run-session; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing: skipped"; exit 77; }
done
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -p "$home/run" && chmod 700 "$home/run"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
