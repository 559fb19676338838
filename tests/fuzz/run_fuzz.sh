#!/usr/bin/env bash
# Runs one libFuzzer target for a short while. Usage: run_fuzz.sh <binary> <corpus> <artifact folder> [options]
# New inputs go to a temp folder listed first (libFuzzer writes there), so the committed corpus stays as it is.
set -euo pipefail
binary="$1" corpus="$2" artifacts="$3"
shift 3
if [ ! -x "$binary" ]; then
  echo "fuzz target $binary is not built (cmake --preset fuzz && cmake --build build/fuzz); skipped"
  exit 77
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/hub-fuzz-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts" "$work/corpus" "$work/tmp"
# The target's own temp folders live in $work too, so nothing is left behind even after a crash.
export TMPDIR="$work/tmp"
"$binary" "$@" -artifact_prefix="$artifacts/" "$work/corpus" "$corpus"
