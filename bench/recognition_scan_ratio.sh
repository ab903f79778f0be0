#!/usr/bin/env bash
# A folder of scanned PDFs from import to the model phase of its analysis,
# recognised through our OCR box, against the box alone doing the same work
# (the same files through the same client, 4 at a time), in one run.
#   bench/recognition_scan_ratio.sh [BUILD_DIR] [FILES] [PAGES] [PAIRS]
set -euo pipefail

build="${1:-build/release}"
files="${2:-12}"
pages="${3:-1}"
pairs="${4:-3}"
box="$build/apps/quillmark/quillmark-ocr-box"
make_pdf="$build/apps/ocr-box/qm_ocr_box_bench_pdf"
bench="$build/bench/qm_analysis_worker_ratio"

work="$(mktemp -d)"
box_pid=""
cleanup() {
    if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$make_pdf" "$work/scan.pdf" "$pages"
"$box" --listen 127.0.0.1:0 --languages chi_sim 2>"$work/box.log" &
box_pid=$!
for _ in $(seq 1 600); do
    grep -q "listening" "$work/box.log" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/.*listening host=[^ ]* port=\([0-9]*\).*/\1/p' "$work/box.log" | head -1)"
[ -n "$port" ] || { cat "$work/box.log"; exit 1; }
echo "input: $files scans of $pages page(s); $(nproc) processors"
"$bench" --scans "http://127.0.0.1:$port" "$work/scan.pdf" "$files" "$pairs"
