#!/usr/bin/env bash
# Fuzzes the readers of outside documents with libFuzzer (clang-19), each for
# a bounded time: PDF scan evidence, Word packages, workbooks. Not part of CI.
#   scripts/fuzz-documents.sh [seconds per target, default 120]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
out="${FUZZ_OUT:-$root/build/fuzz}"
mkdir -p "$out"
cxx="${CXX_FUZZ:-clang++-19}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (apt-get install clang-19 libclang-rt-19-dev)" >&2; exit 1; }

flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DPOINTERHOLDER_TRANSITION=4 -I"$root/src" $(pkg-config --cflags libqpdf libzip expat poppler-cpp cairo-pdf icu-uc))
common=("$root/src/foundation/core/utf8.cpp")
# qpdf's headers do not compile with clang in C++23 (a vector of a type
# still incomplete where clang instantiates its constexpr destructor), so the
# walk over qpdf's objects is built with g++, uninstrumented, and linked in;
# the content reader it feeds is instrumented as usual.
mkdir -p "$out/obj"
g++ -std=c++23 -O1 -g -DPOINTERHOLDER_TRANSITION=4 -I"$root/src" $(pkg-config --cflags libqpdf) \
    -c "$root/src/documents/pdf/coverage.cpp" -o "$out/obj/coverage.o"
pdf_sources=("$out/obj/coverage.o" "$root/src/documents/pdf/content_lexer.cpp")
office_sources=()
for f in docx_text xlsx_text xml_reader zip_package office_package; do office_sources+=("$root/src/case/extraction/$f.cpp"); done
libs=(-lfmt $(pkg-config --libs libqpdf libzip expat zlib icu-uc) -lpthread)

build() {  # name, extra sources...
    local name="$1"; shift
    [ -x "$out/$name" ] && [ -z "${FUZZ_REBUILD:-}" ] && return
    echo "fuzz: building $name"
    "$cxx" "${flags[@]}" "$root/bench/fuzz/$name.cpp" "$@" "${common[@]}" "${libs[@]}" -o "$out/$name"
}
build pdf_scan_evidence_fuzz "${pdf_sources[@]}"
build docx_fuzz "${office_sources[@]}"
build xlsx_fuzz "${office_sources[@]}"

# The seeds are the kinds of files the tests make, written afresh.
seeds="$out/document-seeds"
if [ ! -d "$seeds" ] || [ -n "${FUZZ_REBUILD:-}" ]; then
    c++ -std=c++23 -I"$root/src" $(pkg-config --cflags libzip cairo-pdf xlsxwriter) "$root/bench/fuzz/document_seeds.cpp" \
        $(pkg-config --libs libzip cairo-pdf xlsxwriter) -o "$out/document_seeds"
    "$out/document_seeds" "$seeds/pdf" "$seeds/docx" "$seeds/xlsx"
fi

run() {  # name, corpus
    local name="$1" work="$out/corpus-$2"
    mkdir -p "$work"
    echo "fuzz: $name for ${seconds}s"
    "$out/$name" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/" \
        -print_final_stats=1 "$work" "$seeds/$2" 2>&1 | tail -n 12
}
run pdf_scan_evidence_fuzz pdf
run docx_fuzz docx
run xlsx_fuzz xlsx
