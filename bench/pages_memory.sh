#!/usr/bin/env bash
# Where the memory at rest goes after a first start, and after each main page
# was opened once: the program on a fresh data folder, under one X server and
# session bus, painted its start page and settled; then every item of the main
# menu clicked in its window, a case imported (over its loopback host) and its
# page opened with each of its tabs, back to the case list, settled again.
# At both points, for every process of the program, its resident memory by
# mapping (/proc/<pid>/smaps: the file mapped, or heap, or anonymous) and the
# totals of RSS and PSS. A second run of the same steps under heaptrack, ended
# with SIGKILL at one of the points, gives the live heap of the program's own
# process there (what heaptrack counts as not freed): a run for each point.
#   pages_memory.sh <quillmark> [settle_s] [out_dir] [runs]
# (defaults 10; a temporary folder, removed at the end, so give one to keep
# the figures: <point>.tsv, the smaps_rollup of each process, heap.<point>.txt
# and heaptrack's files; "smaps heap-first heap-pages": the runs to make).
# A run under heaptrack takes several minutes; heaptrack_print's leak list
# (-l) of its file names the live heap's holders by call stack.
# The window covers the whole 1280×800 screen (there is no window manager),
# so the menu's items sit at fixed places; the menu scrolls with the page.
set -euo pipefail
if [ -z "${QM_BENCH_BUS:-}" ]; then
    export QM_BENCH_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$(realpath "$1")"
settle="${2:-10}"
out="${3:-}"
runs="${4:-smaps heap-first heap-pages}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_bench_lib.sh"
[ -n "$out" ] || out="$tmp/out"
mkdir -p "$out"
out="$(realpath "$out")"
home_base="$HOME"

tree() {
    local p="$1"
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}

# RSS (KiB) by process and mapping, one "process<TAB>mapping<TAB>kib" a line,
# and the totals of the tree's RSS and PSS on stderr.
by_mapping() {
    local p name
    for p in $(tree "$1"); do
        name="$(cat /proc/"$p"/comm 2>/dev/null || echo gone)"
        awk -v proc="$name" '
            /^[0-9a-f]+-[0-9a-f]+ / { m = ($6 == "") ? "anonymous" : $6; next }
            /^Rss:/ { rss[m] += $2 }
            END { for (k in rss) if (rss[k] > 0) printf "%s\t%s\t%d\n", proc, k, rss[k] }
        ' /proc/"$p"/smaps 2>/dev/null || true
    done
}
totals() {
    local rss=0 pss=0 p r s
    for p in $(tree "$1"); do
        r="$(awk '/^Rss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
        s="$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
        rss=$(( rss + ${r:-0} )) pss=$(( pss + ${s:-0} ))
    done
    awk -v r="$rss" -v s="$pss" 'BEGIN { printf "RSS %.1f MiB  PSS %.1f MiB\n", r / 1024, s / 1024 }'
}
# snapshot <pid> <label>: writes <label>.tsv and prints the totals and the
# twenty largest holders.
snapshot() {
    by_mapping "$1" | sort -t$'\t' -k3,3nr >"$out/$2.tsv"
    for p in $(tree "$1"); do cat /proc/"$p"/smaps_rollup >"$out/$2.rollup.$(cat /proc/"$p"/comm 2>/dev/null)" 2>/dev/null || true; done
    echo "== $2: $(totals "$1")"
    head -n 20 "$out/$2.tsv" | awk -F'\t' '{ printf "  %7.1f MiB  %-16s %s\n", $3 / 1024, $1, $2 }'
}

click() { xdotool mousemove "$1" "$2" click 1; sleep "${3:-2}"; }
wheel() {  # wheel <up|down> <notches>, over the menu
    local b=5
    [ "$1" = up ] && b=4
    xdotool mousemove 100 400
    for ((n = 0; n < $2; n++)); do xdotool click "$b"; done
    sleep 0.8
}
# The menu's item k (1-based): items are 56 px high below the product name,
# and one notch of the wheel scrolls the page by 86 px.
menu_item() {
    local k="$1" y n
    wheel up 30
    y=$(( 87 + 56 * (k - 1) ))
    n=0
    if [ "$y" -gt 700 ]; then n=$(( (y - 700 + 85) / 86 )); fi
    [ "$n" -gt 0 ] && wheel down "$n"
    click 48 $(( y - 86 * n )) 2
}
items=43
[ "$(grep -c "{ index: '/" "$here/../frontend/src/App.vue")" = "$items" ] \
    || echo "warning: the main menu no longer has $items items; the clicks may miss" >&2

# A small case folder for the case page.
folder="$tmp/qm-bench-case"
mkdir -p "$folder"
printf '民事起诉状\n原告王五诉称：被告赵六于2025年1月借款十万元，至今未还。\n' >"$folder/起诉状.txt"
printf '借条\n今借到王五人民币十万元整。赵六\n' >"$folder/借条.txt"

# live_heap <pid> <point>: kills the program where it stands, so that what
# heaptrack has not seen freed is its live heap at this point, and prints the
# largest holders.
live_heap() {
    kill -KILL "$1"
    wait "$app" || true
    heaptrack_print -f "$out"/heaptrack."$2"*.zst --print-leaks 1 --print-peaks 0 --print-allocators 0 \
        --print-temporary 0 -n 30 >"$out/heap.$2.txt" 2>&1 || true
    echo "== live heap of the program's own process, $2"
    grep -m1 -i "total memory leaked" "$out/heap.$2.txt" || true
    sleep 1
}

# One run on a fresh data folder: first start, settled, snapshot "first";
# each page once, back, settled, snapshot "pages". With "heap", under
# heaptrack, killed at the point named second (first or pages).
run() {
    local mode="$1" at="${2:-}" info port token json_field
    export HOME="$home_base/$mode$at" XDG_DATA_HOME="$home_base/$mode$at/.local/share" XDG_CONFIG_HOME="$home_base/$mode$at/.config"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    root="$XDG_DATA_HOME/QuillMark 5/data"
    log="$root/logs/quillmark.log"
    info="$root/v5/runtime/loopback-ipc.json"
    local launcher=()
    [ "$mode" = heap ] && launcher=(heaptrack -o "$out/heaptrack.$at")
    "${launcher[@]}" "$bin" --loopback-ipc >"$tmp/out.$mode" 2>"$tmp/err.$mode" &
    app=$!
    wait_for 120 bash -c "grep -q 'ui_first_paint elapsed_ms=' '$log' 2>/dev/null" \
        || fail "the program did not paint: $(tail -n 5 "$tmp/err.$mode")"
    wait_for 60 test -s "$info" || fail "no loopback runtime file"
    # The program's own process (under heaptrack, the child of its script).
    local qm="$app"
    if [ "$mode" = heap ]; then
        wait_for 20 pgrep -P "$app" -x quillmark || fail "no program under heaptrack"
        qm="$(pgrep -P "$app" -x quillmark | head -n1)"
    fi
    sleep "$settle"
    [ "$mode" = smaps ] && snapshot "$qm" first
    if [ "$at" = first ]; then
        live_heap "$qm" first
        return
    fi

    for ((k = 1; k <= items; k++)); do menu_item "$k"; done
    # A case, imported the way the import page does it, and its page.
    port="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).port)' "$info")"
    token="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).token)' "$info")"
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
        --data "{\"input\":{\"path\":\"$folder\",\"primaryClassification\":\"civil_commercial\"}}" \
        "http://127.0.0.1:$port/ipc/import_case_folder_v5" >"$tmp/import.$mode"
    grep -q caseId "$tmp/import.$mode" || fail "the case was not imported: $(cat "$tmp/import.$mode")"
    menu_item 2
    click 300 228 4                   # the case's row, below the count
    # Each of its tabs: 概览 材料 成果 待办 工作记录 庭期 保全 上诉期 图表 时间轴大师 协同.
    for x in 255 337 440 531 613 695 763 838 913 1002 1091; do click "$x" 119 2; done
    menu_item 2                       # back to the start page, the case list
    sleep "$settle"
    if [ "$mode" = smaps ]; then
        snapshot "$qm" pages
        kill -TERM "$app"
        wait "$app" || true
    else
        live_heap "$qm" pages
    fi
    sleep 1
}

for r in $runs; do
    case "$r" in
        smaps) run smaps ;;
        heap-first | heap-pages)
            command -v heaptrack >/dev/null || fail "heaptrack is missing: no live heap figures"
            run heap "${r#heap-}" ;;
        *) fail "unknown run $r" ;;
    esac
done
[ "$out" = "$tmp/out" ] || echo "figures kept in $out"
