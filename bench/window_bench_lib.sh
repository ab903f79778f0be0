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
