#!/usr/bin/env bash
# The recognition box's peak memory: FILES scanned PDFs of PAGES pages each
# (300 dpi, drawn by qm_ocr_box_bench_pdf) sent to the box all at once; the
# box's resident size once started and its peak (VmHWM) after all answers.
# Further arguments go to the box (for example --workers 1).
#   bench/ocr_box_memory.sh [BUILD_DIR] [FILES] [PAGES] [BOX ARGS...]
set -euo pipefail

build="${1:-build/release}"
files="${2:-20}"
pages="${3:-2}"
shift $(($# < 3 ? $# : 3))
box="$build/apps/quillmark/quillmark-ocr-box"
make_pdf="$build/apps/ocr-box/qm_ocr_box_bench_pdf"

source "$(dirname "${BASH_SOURCE[0]}")/ocr_box_bench_lib.sh"

for i in $(seq 1 "$files"); do "$make_pdf" "$work/scan$i.pdf" "$pages"; done
start_box --languages chi_sim --psm 4 "$@"
rss_mb() { awk -v k="$1" '$1 == k":" { printf "%.0f", $2 / 1024 }' "/proc/$box_pid/status"; }
echo "$files PDFs of $pages pages; $(nproc) processors; MemAvailable $(awk '$1 == "MemAvailable:" { printf "%.0f", $2 / 1024 }' /proc/meminfo) MB"
sed -n 's/.*\(workers=[0-9]*\).*/box: \1/p' "$work/box.log" | head -1
grep -o 'memory_bound=[^ ]*' "$work/box.log" | head -1 || true
echo "box memory once started: rss $(rss_mb VmRSS) MB"
for i in $(seq 1 "$files"); do
    curl -sS --max-time 3600 -F "file=@$work/scan$i.pdf" -H "X-OCR-Max-Wait: 600" \
        "http://127.0.0.1:$port/ocr" -o "$work/box$i.json" &
done
wait $(jobs -p | grep -v "^$box_pid\$")
for i in $(seq 1 "$files"); do
    python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); assert j["pages"]==int(sys.argv[2]) and not j["failed_pages"], j.get("error")' \
        "$work/box$i.json" "$pages"
done
echo "box memory while recognising: peak rss $(rss_mb VmHWM) MB"
