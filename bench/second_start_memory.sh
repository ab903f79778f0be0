#!/usr/bin/env bash
# Where the memory at rest goes at a second start, before and after a change:
# each of two builds of the program on a data folder of its own, started once
# to make it, then started again, its start page painted and settled; the
# resident memory of all its processes by mapping (/proc/<pid>/smaps), and
# the totals of RSS and PSS. Prints the totals and a Markdown table of the ten
# largest holders (by the larger of the two sides), RSS in MiB, as the
# README's benchmark notes show it. With "heap", each build is started a third
# time under heaptrack and killed where it stands after settling: its live
# heap (what heaptrack has not seen freed) and the largest holders by stack.
#   second_start_memory.sh <quillmark before> <quillmark after> [settle_s] [out_dir] [heap]
# (defaults 10 and a temporary folder, removed at the end: give one to keep
# before.tsv, after.tsv and heap.<side>.txt). The bare WebKitGTK page's
# figures to set these against come from idle_memory_ratio.sh.
set -euo pipefail
if [ -z "${QM_BENCH_BUS:-}" ]; then
    export QM_BENCH_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
before="$(realpath "$1")"
after="$(realpath "$2")"
settle="${3:-10}"
out="${4:-}"
heap="${5:-}"
bin="$before"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_bench_lib.sh"
[ -n "$out" ] || out="$tmp/tables"
mkdir -p "$out"
out="$(realpath "$out")"
home_base="$HOME"
if [ "$heap" = heap ]; then command -v heaptrack >/dev/null || fail "heaptrack is missing"; fi

# side <before|after> <binary>: <side>.tsv and its totals in <side>.totals.
side() {
    export HOME="$home_base/$1" XDG_DATA_HOME="$home_base/$1/.local/share" XDG_CONFIG_HOME="$home_base/$1/.config"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    root="$XDG_DATA_HOME/QuillMark 5/data"
    log="$root/logs/quillmark.log"
    bin="$2"
    local k
    for k in first second; do
        start_until_painted
        sleep "$settle"
        if [ "$k" = second ]; then
            by_mapping "$app" | sort -t$'\t' -k3,3nr >"$out/$1.tsv"
            totals "$app" >"$out/$1.totals"
        fi
        kill -TERM "$app"
        wait "$app" || true
        sleep 1
    done
    [ "$heap" = heap ] || return 0
    # The paints so far are counted before the start, so that a quick paint
    # is not taken for an old one.
    local before_paints
    before_paints="$(grep -c 'ui_first_paint elapsed_ms=' "$log" || true)"
    heaptrack -o "$out/heaptrack.$1" "$bin" >"$tmp/out" 2>"$tmp/err" &
    app=$!
    wait_for 120 bash -c "[ \"\$(grep -c 'ui_first_paint elapsed_ms=' '$log' 2>/dev/null)\" -gt $before_paints ]" \
        || fail "the program did not paint under heaptrack: $(tail -n 5 "$tmp/err")"
    wait_for 20 pgrep -P "$app" -x quillmark || fail "no program under heaptrack"
    sleep "$settle"
    kill -KILL "$(pgrep -P "$app" -x quillmark | head -n1)"
    wait "$app" || true
    heaptrack_print -f "$out"/heaptrack."$1"*.zst --print-leaks 1 --print-peaks 0 --print-allocators 0 \
        --print-temporary 0 -n 30 >"$out/heap.$1.txt" 2>&1 || true
    sleep 1
}
side before "$before"
side after "$after"

echo "idle at a second start, all processes: before $(cat "$out/before.totals"); after $(cat "$out/after.totals")"
if [ "$heap" = heap ]; then
    for s in before after; do
        echo "live heap of the program's own process, $s: $(grep -m1 -i 'total memory leaked' "$out/heap.$s.txt" || echo 'not read')"
    done
fi
echo
# The holder's name: the process by its role, the mapping by its library's
# short name (the program's own binary, heap, anonymous, X shared memory).
awk -F'\t' -v program="$(basename "$after")" '
    function holder(proc, m,    who, what, base) {
        who = proc
        if (proc == "WebKitWebProces") who = "page process"
        else if (proc == "WebKitNetworkPr") who = "network process"
        else if (proc == "quillmark") who = "program"
        base = m; sub(/.*\//, "", base)
        if (m == "anonymous") what = "anonymous"
        else if (m == "[heap]") what = "heap"
        else if (m ~ /^\/SYSV/) what = "shared memory with the X server"
        else if (base == program) what = "its own binary"
        else { sub(/(-[0-9][0-9.]*)?\.so.*$/, "", base); what = "`" base "`" }
        return who ", " what
    }
    FNR == 1 { side++ }
    { h = holder($1, $2); kib[h, side] += $3; seen[h] = 1 }
    END {
        for (h in seen) {
            a = kib[h, 1] + 0; b = kib[h, 2] + 0
            printf "%d\t%s\t%.1f\t%.1f\n", (a > b ? a : b), h, a / 1024, b / 1024
        }
    }
' "$out/before.tsv" "$out/after.tsv" | sort -t$'\t' -k1,1nr | awk 'NR <= 10' |
    awk -F'\t' 'BEGIN { print "| holder | before | after |"; print "|---|---|---|" } { printf "| %s | %s | %s |\n", $2, $3, $4 }'
[ "$out" = "$tmp/tables" ] || echo "figures kept in $out"
