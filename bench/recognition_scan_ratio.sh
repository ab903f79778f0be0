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

source "$(dirname "${BASH_SOURCE[0]}")/ocr_box_bench_lib.sh"

"$make_pdf" "$work/scan.pdf" "$pages"
start_box --languages chi_sim
echo "input: $files scans of $pages page(s); $(nproc) processors"
"$bench" --scans "http://127.0.0.1:$port" "$work/scan.pdf" "$files" "$pairs"
