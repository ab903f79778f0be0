#!/usr/bin/env bash
# Idle memory: the resident memory of all the program's processes (its web
# and network processes and any companion it started) once its start page
# has painted and the start-up has settled, against a bare WebKitGTK page
# left open the same way, under one X server and session bus. A second
# start (data folder and database already made), in interleaved pairs.
#   idle_memory_ratio.sh <quillmark> <bare_webkit_page> [pairs] [settle_s]   (defaults 3, 10)
# Prints per-process figures of the last program round and the medians, of
# the resident memory (RSS) and of its proportional share (PSS: a page shared
# by several processes counts a part for each).
set -euo pipefail
if [ -z "${QM_BENCH_BUS:-}" ]; then
    export QM_BENCH_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$(realpath "$1")"
bare="$(realpath "$2")"
pairs="${3:-3}"
settle="${4:-10}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
page="${QM_FRONTEND_DIST:-$here/../build/release/frontend_dist}"
source "$here/window_bench_lib.sh"

# Sum of VmRSS (KiB) over the tree; with a second argument, one line per process.
tree_rss() {
    local total=0 kb name
    for p in $(tree "$1"); do
        kb="$(awk '/^VmRSS:/ { print $2 }' /proc/"$p"/status 2>/dev/null || echo 0)"
        name="$(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null | cut -c1-70)"
        [ -n "${2:-}" ] && printf '    %8.1f MiB  %s\n' "$(awk -v k="${kb:-0}" 'BEGIN { print k / 1024 }')" "$name" >&2
        total=$(( total + ${kb:-0} ))
    done
    echo "$total"
}

# Sum of Pss (KiB) over the tree.
tree_pss() {
    local total=0 kb
    for p in $(tree "$1"); do
        kb="$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
        total=$(( total + ${kb:-0} ))
    done
    echo "$total"
}

# Prints "rss pss" of the tree.
program_once() {
    start_until_painted
    sleep "$settle"
    echo "$(tree_rss "$app" "${1:-}") $(tree_pss "$app")"
    kill -TERM "$app"
    wait "$app" || true
    # Whatever it started must be gone before the next round.
    sleep 1
}
bare_once() {
    "$bare" "$page/index.html" /dev/null --stay >"$tmp/bare.out" &
    local b=$!
    wait_for 60 test -s "$tmp/bare.out" || { echo "the bare page did not paint" >&2; kill "$b"; exit 1; }
    sleep "$settle"
    echo "$(tree_rss "$b" "${1:-}") $(tree_pss "$b")"
    kill -TERM "$b"
    wait "$b" || true
    : >"$tmp/bare.out"
}

program_once >/dev/null  # the first start makes the data folder and the database
p=() b=() r=() pp=() bp=() rp=()
for ((k = 0; k < pairs; k++)); do
    last=""
    [ "$k" = $((pairs - 1)) ] && last=1
    [ -n "$last" ] && echo "program's processes:" >&2
    read -r x xp <<<"$(program_once "$last")"
    [ -n "$last" ] && echo "bare page's processes:" >&2
    read -r y yp <<<"$(bare_once "$last")"
    p+=("$x") b+=("$y") r+=("$(awk -v x="$x" -v y="$y" 'BEGIN { printf "%.4f", x / y }')")
    pp+=("$xp") bp+=("$yp") rp+=("$(awk -v x="$xp" -v y="$yp" 'BEGIN { printf "%.4f", x / y }')")
done
printf 'idle RSS   program %.1f MiB   bare WebKitGTK page %.1f MiB   ratio (median of %d pairs) %s×\n' \
    "$(awk -v k="$(median "${p[@]}")" 'BEGIN { print k / 1024 }')" "$(awk -v k="$(median "${b[@]}")" 'BEGIN { print k / 1024 }')" \
    "$pairs" "$(median "${r[@]}")"
printf 'idle PSS   program %.1f MiB   bare WebKitGTK page %.1f MiB   ratio (median of %d pairs) %s×\n' \
    "$(awk -v k="$(median "${pp[@]}")" 'BEGIN { print k / 1024 }')" "$(awk -v k="$(median "${bp[@]}")" 'BEGIN { print k / 1024 }')" \
    "$pairs" "$(median "${rp[@]}")"
