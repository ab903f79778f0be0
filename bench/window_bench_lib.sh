# Shared by the window benchmarks (sourced, after `set -euo pipefail`, the
# re-exec under `dbus-run-session` and `bin`/`here` are set): the desktop
# tests' session (temporary home, log path, `wait_for`, cleanup) on our own
# X server, the program started until its page paints, and `median`.
fail() { echo "$*" >&2; exit 1; }
source "$here/../tests/desktop/session.sh"
start_xvfb

# Starts the program and waits for its page's first paint; the program's pid
# is left in `app`.
start_until_painted() {
    local before=0
    [ -f "$log" ] && before="$(grep -c 'ui_first_paint elapsed_ms=' "$log" || true)"
    "$bin" >"$tmp/out" 2>"$tmp/err" &
    app=$!
    wait_for 60 bash -c "[ \"\$(grep -c 'ui_first_paint elapsed_ms=' '$log' 2>/dev/null)\" -gt $before ]" \
        || { echo "the program did not paint: $(tail -n 5 "$log")" >&2; kill "$app"; exit 1; }
}

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# The process and all its descendants.
tree() {
    local p="$1"
    echo "$p"
    for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
# RSS (KiB) by process and mapping over the tree, one
# "process<TAB>mapping<TAB>kib" a line (mapping: the file, [heap] or anonymous).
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
# The tree's RSS and PSS totals: "RSS <n> MiB  PSS <n> MiB".
totals() {
    local rss=0 pss=0 p r s
    for p in $(tree "$1"); do
        r="$(awk '/^Rss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
        s="$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)"
        rss=$(( rss + ${r:-0} )) pss=$(( pss + ${s:-0} ))
    done
    awk -v r="$rss" -v s="$pss" 'BEGIN { printf "RSS %.1f MiB  PSS %.1f MiB\n", r / 1024, s / 1024 }'
}
