#!/usr/bin/env bash
# Character accuracy of the recognition box per kind of input (PDFs whose
# pages are text, clean scans, screenshots), against the goals 0.99, 0.95
# and 0.95; see bench/ocr_box_accuracy.cpp for the inputs.
#   bench/ocr_box_accuracy.sh [BUILD_DIR] [DUMP_DIR]
set -euo pipefail

build="${1:-build/release}"
dump="${2:-}"
box="$build/apps/quillmark/quillmark-ocr-box"
measure="$build/apps/ocr-box/qm_ocr_box_accuracy"

work="$(mktemp -d)"
box_pid=""
cleanup() {
    if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$box" --listen 127.0.0.1:0 2>"$work/box.log" &
box_pid=$!
for _ in $(seq 1 600); do
    grep -q "listening" "$work/box.log" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/.*listening host=[^ ]* port=\([0-9]*\).*/\1/p' "$work/box.log" | head -1)"
[ -n "$port" ] || { cat "$work/box.log"; exit 1; }
if [ -n "$dump" ]; then mkdir -p "$dump"; fi
"$measure" "$port" $dump
