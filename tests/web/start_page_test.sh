#!/usr/bin/env bash
# Starts the real program headless with its loopback server on a private
# data home, drives its pages in headless Chromium with a test script (the
# start page's by default), then stops the program with SIGTERM and checks
# that it ends cleanly and removes its runtime file.
#   start_page_test.sh <quillmark executable> [<test script .mjs>]
# The script gets the runtime file and the data folder as arguments and a
# private scratch folder in QM_WORK.
set -euo pipefail

program="$1"
script="${2:-start_page_test.mjs}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ ! -d "$here/node_modules/playwright-core" ]; then
    echo "start_page_test: playwright-core is missing; run scripts/install-deps.sh" >&2
    exit 1
fi

work="$(mktemp -d)"
pid=""
# The processes that carry this run's mark: the program and whatever it
# started (its recognition box, its agent runtime).
marked() {
    local e p
    for e in /proc/[0-9]*/environ; do
        p="${e#/proc/}"; p="${p%/environ}"
        if grep -zqxF "QM_PAGE_TEST_RUN=$work" "$e" 2>/dev/null; then echo "$p"; fi
    done
}
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    for p in $(marked); do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

data_root="$XDG_DATA_HOME/QuillMark 5/data"
info="$data_root/v5/runtime/loopback-ipc.json"

QM_PAGE_TEST_RUN="$work" "$program" --loopback-ipc >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!

# The setup runs first (the database bootstrap takes a few seconds).
for _ in $(seq 1 600); do
    [ -s "$info" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "start_page_test: the program ended before it listened" >&2
        cat "$work/stderr.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -s "$info" ]; then
    echo "start_page_test: no $info after 60 s" >&2
    cat "$work/stderr.log" >&2
    exit 1
fi

mode="$(stat -c %a "$info")"
if [ "$mode" != "600" ]; then
    echo "start_page_test: $info has mode $mode, expected 600" >&2
    exit 1
fi

status=0
mkdir -p "$work/scratch"
QM_WORK="$work/scratch" node "$here/$script" "$info" "$data_root" || status=$?

kill -TERM "$pid"
exit_code=0
wait "$pid" || exit_code=$?
pid=""
if [ "$exit_code" -ne 0 ]; then
    echo "start_page_test: the program ended with $exit_code after SIGTERM" >&2
    cat "$work/stderr.log" >&2
    status=1
fi
# Nothing the program started outlives it.
left="$(marked)"
if [ -n "$left" ]; then
    echo "start_page_test: processes the program started are still running after it ended:" >&2
    for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2 2>/dev/null; echo >&2; done
    status=1
fi
if [ -e "$info" ]; then
    echo "start_page_test: $info is still there after the program ended" >&2
    status=1
fi
exit "$status"
