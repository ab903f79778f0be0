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
# A run "web" repeats the steps with WebKit's remote inspector on 127.0.0.1
# and at each point, after the same snapshot by mapping (web-<point>.tsv),
# profiles the page process's script heap (web_heap_profile.mjs: a full
# collection, then the heap's objects by class and the page's memory by
# kind; web-<point>.classes.tsv and .kinds.tsv), and takes the snapshot
# again after that collection (web-<point>.collected.tsv). The runs
# "heap-web-first" and "heap-web-pages" give the page process's live heap
# outside the script heap (its style, layout, fonts, DOM): WebKit's own
# allocator set aside (Malloc=1) so that all of it goes through malloc,
# heaptrack attached to the page process as soon as it is there, and that
# process killed at the point (heap.web.<point>.txt, and the live blocks
# summed by the deepest named function of their stacks in
# heap.web.<point>.holders.tsv).
#   pages_memory.sh <quillmark> [settle_s] [out_dir] [runs]
# (defaults 10; a temporary folder, removed at the end, so give one to keep
# the figures: <point>.tsv, the smaps_rollup of each process, heap.<point>.txt
# and heaptrack's files; "smaps web heap-first heap-pages heap-web-first
# heap-web-pages": the runs to make).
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
runs="${4:-smaps web heap-first heap-pages heap-web-first heap-web-pages}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/window_bench_lib.sh"
[ -n "$out" ] || out="$tmp/out"
mkdir -p "$out"
out="$(realpath "$out")"
home_base="$HOME"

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

# web_heap <pid> <point>: the snapshot by mapping, then the script heap's
# profile through the inspector (its full collection comes after the
# snapshot, so the snapshot is what was held at rest).
web_heap() {
    snapshot "$1" "web-$2"
    echo "== page process's script heap, $2"
    node "$here/web_heap_profile.mjs" "$inspector" "$out/web-$2" 10
    sleep 3
    by_mapping "$1" | sort -t$'\t' -k3,3nr >"$out/web-$2.collected.tsv"
    echo "== after the full collection: $(totals "$1"); page process, anonymous $(awk -F'\t' \
        '$1 == "WebKitWebProces" && $2 == "anonymous" { printf "%.1f MiB", $3 / 1024 }' "$out/web-$2.collected.tsv")"
}

# live_web_heap <point>: kills the page process where it stands, so that
# what heaptrack has not seen it free since it was attached is its live
# heap, and prints the total.
live_web_heap() {
    kill -KILL "$web"
    wait "$tracker" || true
    heaptrack_print -f "$out"/heaptrack.web."$1"*.zst --print-leaks 1 --print-peaks 0 --print-allocators 0 \
        --print-temporary 0 -n 30 >"$out/heap.web.$1.txt" 2>&1 || true
    echo "== live heap of the page process outside its script heap, $1"
    grep -m1 -i "total memory leaked" "$out/heap.web.$1.txt" || true
    # WebKit's own code has no symbols here: each live block is counted
    # to the deepest named function of its stack that does not allocate
    # itself (a JavaScriptCore or WTF entry, FreeType, HarfBuzz, GLib's
    # dispatch of an event).
    heaptrack_print -f "$out"/heaptrack.web."$1"*.zst --print-leaks 0 --print-peaks 0 --print-allocators 0 \
        --print-temporary 0 -F "$out/heap.web.$1.stacks" --flamegraph-cost-type leaked >/dev/null 2>&1 || true
    awk '
        { bytes = $NF; line = $0; sub(/ [0-9]+$/, "", line); n = split(line, f, ";"); who = "(no named frame)"
          for (i = n; i >= 1; i--) {
              if (f[i] == "" || f[i] ~ /^0x/) continue
              if (f[i] ~ /^(malloc|calloc|realloc|posix_memalign|aligned_alloc|operator new|g_malloc|g_realloc|g_slice|WTF::(try)?Fast[A-Za-z]*(Malloc|Calloc|Realloc)|WTF::fast[A-Za-z]*(Malloc|Calloc|Realloc)|bmalloc|pas_)/) continue
              who = f[i]; break
          }
          sub(/ ?\(.*$/, "", who); if (who == "") who = "(no named frame)"; sum[who] += bytes }
        END { for (w in sum) printf "%d\t%s\n", sum[w], w }
    ' "$out/heap.web.$1.stacks" | sort -t$'\t' -k1,1nr >"$out/heap.web.$1.holders.tsv"
    head -n 15 "$out/heap.web.$1.holders.tsv" | awk -F'\t' '{ printf "  %7.2f MiB  %s\n", $1 / 1048576, $2 }'
    kill -TERM "$app"
    wait "$app" || true
    sleep 1
}

# One run on a fresh data folder: first start, settled, snapshot "first";
# each page once, back, settled, snapshot "pages". With "heap", under
# heaptrack, killed at the point named second (first or pages); with "web",
# the inspector on and the script heap profiled at both points.
run() {
    local mode="$1" at="${2:-}" info port token json_field inspector web tracker
    export HOME="$home_base/$mode$at" XDG_DATA_HOME="$home_base/$mode$at/.local/share" XDG_CONFIG_HOME="$home_base/$mode$at/.config"
    mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
    root="$XDG_DATA_HOME/QuillMark 5/data"
    log="$root/logs/quillmark.log"
    info="$root/v5/runtime/loopback-ipc.json"
    local launcher=()
    [ "$mode" = heap ] && launcher=(heaptrack -o "$out/heaptrack.$at")
    if [ "$mode" = web ]; then
        inspector="$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')"
        WEBKIT_INSPECTOR_HTTP_SERVER="127.0.0.1:$inspector" "$bin" --loopback-ipc >"$tmp/out.$mode" 2>"$tmp/err.$mode" &
    elif [ "$mode" = heapweb ]; then
        Malloc=1 "$bin" --loopback-ipc >"$tmp/out.$mode" 2>"$tmp/err.$mode" &
    else
        "${launcher[@]}" "$bin" --loopback-ipc >"$tmp/out.$mode" 2>"$tmp/err.$mode" &
    fi
    app=$!
    if [ "$mode" = heapweb ]; then
        wait_for 60 pgrep -P "$app" -x WebKitWebProces || fail "no page process"
        web="$(pgrep -P "$app" -x WebKitWebProces | head -n1)"
        heaptrack -o "$out/heaptrack.web.$at" -p "$web" >"$tmp/heaptrack.web.$at" 2>&1 &
        tracker=$!
        wait_for 120 grep -q "injection finished" "$tmp/heaptrack.web.$at" \
            || fail "heaptrack did not attach: $(tail -n 3 "$tmp/heaptrack.web.$at")"
    fi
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
    [ "$mode" = web ] && web_heap "$qm" first
    if [ "$at" = first ]; then
        if [ "$mode" = heapweb ]; then live_web_heap first; else live_heap "$qm" first; fi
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
    if [ "$mode" = smaps ] || [ "$mode" = web ]; then
        if [ "$mode" = smaps ]; then snapshot "$qm" pages; else web_heap "$qm" pages; fi
        kill -TERM "$app"
        wait "$app" || true
    elif [ "$mode" = heapweb ]; then
        live_web_heap pages
    else
        live_heap "$qm" pages
    fi
    sleep 1
}

for r in $runs; do
    case "$r" in
        smaps) run smaps ;;
        web) run web ;;
        heap-first | heap-pages)
            command -v heaptrack >/dev/null || fail "heaptrack is missing: no live heap figures"
            run heap "${r#heap-}" ;;
        heap-web-first | heap-web-pages)
            command -v heaptrack >/dev/null || fail "heaptrack is missing: no live heap figures"
            run heapweb "${r#heap-web-}" ;;
        *) fail "unknown run $r" ;;
    esac
done
[ "$out" = "$tmp/out" ] || echo "figures kept in $out"
