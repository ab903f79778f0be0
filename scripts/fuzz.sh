#!/usr/bin/env bash
# Fuzzes the protocol's decoders, the runtime's stream reader, and the
# readers of what OCR engines answer (HTML tables, the box's payloads) with
# libFuzzer (clang-19), each for a bounded time. Not part of CI.
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${FUZZ_OUT:-$root/build/fuzz}"
mkdir -p "$out"
cxx="${CXX_FUZZ:-clang++-19}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found (apt-get install clang-19 libclang-rt-19-dev)" >&2; exit 1; }

flags=(-std=c++23 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$root/apps/agent-runtime" $(pkg-config --cflags icu-uc libsodium libpcre2-8))
libs=(-lfmt -lssl -lcrypto $(pkg-config --libs icu-uc icu-i18n libsodium libpcre2-8) -lcurl -lpthread)
core=(json_reader json_codec encoding hash utf8 error)
common=()
for f in "${core[@]}"; do common+=("$root/src/foundation/core/$f.cpp"); done
for f in "$root"/src/models/agent_protocol/*.cpp; do
    case "$f" in *_test.cpp) ;; *) common+=("$f") ;; esac
done

build() {  # name, extra sources...
    local name="$1"; shift
    [ -x "$out/$name" ] && [ -z "${FUZZ_REBUILD:-}" ] && return
    echo "fuzz: building $name"
    "$cxx" "${flags[@]}" "$root/bench/fuzz/$name.cpp" "$@" "${common[@]}" "${libs[@]}" -o "$out/$name"
}
build sidecar_message_fuzz
build host_line_fuzz
build chat_stream_fuzz "$root/apps/agent-runtime/chat_stream.cpp"
build html_table_fuzz "$root/src/case/ocr/sanitize.cpp" "$root/src/case/ocr/gateway_answers.cpp" "$root/src/case/ocr/text_cleanup.cpp" "$root/src/foundation/core/regex.cpp"
build gateway_answer_fuzz "$root/src/case/ocr/sanitize.cpp" "$root/src/case/ocr/gateway_answers.cpp" "$root/src/foundation/core/regex.cpp"

run() {  # name, corpus
    local name="$1" seeds="$root/bench/fuzz/corpus/$2" work="$out/corpus-$2"
    mkdir -p "$work"
    echo "fuzz: $name for ${seconds}s"
    "$out/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/" \
        -print_final_stats=1 "$work" "$seeds" 2>&1 | tail -n 12
}
run sidecar_message_fuzz sidecar
run host_line_fuzz host
run chat_stream_fuzz stream
run html_table_fuzz html
run gateway_answer_fuzz gateway
