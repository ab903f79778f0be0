#!/usr/bin/env bash
# First paint of a second start of the program (its data folder and database
# already made), against a bare WebKitGTK page of the same markup, under one
# X server and session bus, in interleaved pairs (program, baseline, ...).
# Prints the medians and the median of the pair ratios.
#   first_paint_ratio.sh <quillmark> <bare_webkit_page> [pairs]   (default 15)
# Both count from the start of main(): the program logs
# "[startup] ui_first_paint elapsed_ms=N" when its start page reports, the
# baseline prints N when its page's script runs.
set -euo pipefail
if [ -z "${QM_BENCH_BUS:-}" ]; then
    export QM_BENCH_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$(realpath "$1")"
bare="$(realpath "$2")"
pairs="${3:-15}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The built front end (vite build writes it into the build folder).
page="${QM_FRONTEND_DIST:-$here/../build/release/frontend_dist}"
source "$here/window_bench_lib.sh"

# One start of the program until its page reports; prints the figure.
program_once() {
    local before=0
    [ -f "$log" ] && before="$(grep -c 'ui_first_paint elapsed_ms=' "$log" || true)"
    "$bin" >"$tmp/out" 2>"$tmp/err" &
    local app=$!
    wait_for 60 bash -c "[ \"\$(grep -c 'ui_first_paint elapsed_ms=' '$log' 2>/dev/null)\" -gt $before ]" \
        || { echo "the program did not paint: $(tail -n 5 "$log")" >&2; kill "$app"; exit 1; }
    grep -o 'ui_first_paint elapsed_ms=[0-9]*' "$log" | tail -n1 | cut -d= -f2
    kill -TERM "$app"
    wait "$app" || true
}
# The baseline is a one-line page with no style: what any WebKitGTK program pays.
bare_once() { "$bare" "$page/index.html" /dev/null; }

program_once >/dev/null  # the first start makes the data folder and the database
bare_once >/dev/null
p=() b=() r=()
for ((k = 0; k < pairs; k++)); do
    x="$(program_once)"
    y="$(bare_once)"
    p+=("$x") b+=("$y") r+=("$(awk -v x="$x" -v y="$y" 'BEGIN { printf "%.4f", x / y }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
printf 'first paint   program %s ms   bare WebKitGTK page %s ms   ratio (median of %d pairs) %s×\n' \
    "$(median "${p[@]}")" "$(median "${b[@]}")" "$pairs" "$(median "${r[@]}")"
