#!/usr/bin/env bash
# Pages per second of the recognition box on a scanned PDF, against the
# command-line tools doing the same work on every processor: pdftoppm at
# 300 dpi in grey, then one single-threaded tesseract per page under
# xargs -P$(nproc), with the box's languages and page segmentation mode.
# Both are timed in the same run, one after the other, ROUNDS times.
# The box's memory is read too: its resident size once started, its peak
# during the bursts, and its resident size after it has been idle for
# longer than its release time (IDLE_RELEASE seconds; the goal is at most
# 300 MB).
#   bench/ocr_box_bench.sh [BUILD_DIR] [PAGES]
set -euo pipefail

build="${1:-build/release}"
pages="${2:-20}"
rounds="${ROUNDS:-1}"
langs="chi_sim"
psm=4
idle_release="${IDLE_RELEASE:-5}"
box="$build/apps/quillmark/quillmark-ocr-box"
make_pdf="$build/apps/ocr-box/qm_ocr_box_bench_pdf"

work="$(mktemp -d)"
box_pid=""
cleanup() {
    if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$make_pdf" "$work/scan.pdf" "$pages"
echo "input: $pages pages, $(stat -c %s "$work/scan.pdf") bytes; $(nproc) processors; languages $langs, psm $psm"

# The box is a service: its start (loading the language data) is not timed.
"$box" --listen 127.0.0.1:0 --languages "$langs" --psm "$psm" --idle-release "$idle_release" 2>"$work/box.log" &
box_pid=$!
for _ in $(seq 1 600); do
    grep -q "listening" "$work/box.log" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/.*listening host=[^ ]* port=\([0-9]*\).*/\1/p' "$work/box.log" | head -1)"
[ -n "$port" ] || { cat "$work/box.log"; exit 1; }

now() { date +%s.%N; }
rss_mb() { awk -v k="$1" '$1 == k":" { printf "%.0f", $2 / 1024 }' "/proc/$box_pid/status"; }
echo "box memory once started: rss $(rss_mb VmRSS) MB"
rate() { echo "scale=3; $1 / ($3 - $2)" | bc; }

for round in $(seq 1 "$rounds"); do
    t0="$(now)"
    curl -sS --max-time 3600 -F "file=@$work/scan.pdf" -H "X-OCR-Max-Wait: 600" \
        "http://127.0.0.1:$port/ocr" -o "$work/box.json"
    t1="$(now)"
    python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); assert j["pages"]==int(sys.argv[2]) and not j["failed_pages"], j.get("error")' \
        "$work/box.json" "$pages"

    rm -f "$work"/pg-*
    t2="$(now)"
    pdftoppm -r 300 -gray "$work/scan.pdf" "$work/pg"
    ls "$work"/pg-*.pgm | xargs -P"$(nproc)" -I{} sh -c \
        'OMP_THREAD_LIMIT=1 tesseract "$1" - -l "$2" --psm "$3" >"$1.txt" 2>/dev/null' _ {} "$langs" "$psm"
    t3="$(now)"

    box_rate="$(rate "$pages" "$t0" "$t1")"
    base_rate="$(rate "$pages" "$t2" "$t3")"
    printf 'round %d: box %.2f s = %s pages/s; baseline %.2f s = %s pages/s; ratio %s\n' "$round" \
        "$(echo "$t1 - $t0" | bc)" "$box_rate" "$(echo "$t3 - $t2" | bc)" "$base_rate" \
        "$(echo "scale=3; $box_rate / $base_rate" | bc)"
done

echo "box memory during the bursts: peak rss $(rss_mb VmHWM) MB"
sleep $((idle_release + 3))
idle="$(rss_mb VmRSS)"
echo "box memory after ${idle_release} s idle and more: rss ${idle} MB (goal <= 300 MB): $([ "$idle" -le 300 ] && echo met || echo MISSED)"
