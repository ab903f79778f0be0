# Shared by the recognition box benchmarks (sourced, after `set -euo pipefail`,
# with `box` set to the box executable): a temporary folder `work`, and
# `start_box`. The EXIT trap stops the box and removes the folder.
work="$(mktemp -d)"
box_pid=""
cleanup() {
    if [ -n "$box_pid" ]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# start_box ARGS...: the box on a free loopback port with ARGS, its log in
# $work/box.log; sets box_pid and port, or shows the log and exits when the
# box does not come up within a minute.
start_box() {
    "$box" --listen 127.0.0.1:0 "$@" 2>"$work/box.log" &
    box_pid=$!
    for _ in $(seq 1 600); do
        grep -q "listening" "$work/box.log" 2>/dev/null && break
        sleep 0.1
    done
    port="$(sed -n 's/.*listening host=[^ ]* port=\([0-9]*\).*/\1/p' "$work/box.log" | head -1)"
    [ -n "$port" ] || { cat "$work/box.log"; exit 1; }
}
