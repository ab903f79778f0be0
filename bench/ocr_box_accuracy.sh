#!/usr/bin/env bash
# Character accuracy of the recognition box per kind of input (PDFs whose
# pages are text, clean scans, screenshots, money papers, court papers dated
# in Chinese numerals, papers of three pages numbered at the foot), against
# the goals 0.99, 0.95, 0.95, 0.99, 0.95 and 0.95,
# every amount and every date exact, and the lines the box names for checking
# beside the text: the share of wrong lines named (recall, goal 0.8) and of
# named lines wrong (precision, goal 0.5), with no mark in the text; see
# bench/ocr_box_accuracy.cpp for the inputs. Then the threshold for marking a
# line for checking, against the lines of the same money papers. The papers
# are drawn from QM_BENCH_SEED, else from a new seed each run.
# QM_BENCH_SET=held_out measures other pages made the same ways instead (no
# money papers, no threshold), so that the checking of lines is seen on pages
# it was not worked out on; QM_BENCH_SET=held_out_b a second such set (ten
# other kinds of paper and a chat about a payment, with every page once more
# in small print), written after the checking was settled: the checking is
# not to be fitted to it; QM_BENCH_SET=held_out_c a third one, drawn the same
# way, written after the checking was worked out on the second; QM_BENCH_SET=held_out_d
# a fourth, written after it was worked out on the third. No held-out
# set draws from the seed.
#   bench/ocr_box_accuracy.sh [BUILD_DIR] [DUMP_DIR]
set -euo pipefail

build="${1:-build/release}"
dump="${2:-}"
box="$build/apps/quillmark/quillmark-ocr-box"
measure="$build/apps/ocr-box/qm_ocr_box_accuracy"
threshold="$build/apps/ocr-box/qm_ocr_box_line_threshold"
export QM_BENCH_SEED="${QM_BENCH_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"

source "$(dirname "${BASH_SOURCE[0]}")/ocr_box_bench_lib.sh"

start_box
if [ -n "$dump" ]; then mkdir -p "$dump"; fi
status=0
"$measure" "$port" $dump || status=$?
if [ -z "${QM_BENCH_SET:-}" ] && { [ -z "${QM_BENCH_KIND:-}" ] || [ "$QM_BENCH_KIND" = money ]; }; then
    echo
    OMP_THREAD_LIMIT=1 "$threshold"
fi
exit "$status"
