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

source "$(dirname "${BASH_SOURCE[0]}")/ocr_box_bench_lib.sh"

start_box
if [ -n "$dump" ]; then mkdir -p "$dump"; fi
"$measure" "$port" $dump
