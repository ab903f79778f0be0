#!/usr/bin/env bash
# Starts the real program headless with its loopback server on a private
# data home and drives the case page and the settings pages in headless
# Chromium (case_settings_pages_test.mjs); the program is stopped with
# SIGTERM afterwards.
#   case_settings_pages_test.sh <quillmark executable>
set -euo pipefail

program="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ ! -d "$here/node_modules/playwright-core" ]; then
    echo "case_settings_pages_test: playwright-core is missing; run scripts/install-deps.sh" >&2
    exit 1
fi

work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME" "$work/folders"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
info="$XDG_DATA_HOME/QuillMark 5/data/v5/runtime/loopback-ipc.json"

"$program" --loopback-ipc >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
for _ in $(seq 1 600); do
    [ -s "$info" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "case_settings_pages_test: the program ended before it listened" >&2
        cat "$work/stderr.log" >&2
        exit 1
    fi
    sleep 0.1
done
[ -s "$info" ] || { echo "case_settings_pages_test: no $info after 60 s" >&2; exit 1; }

status=0
node "$here/case_settings_pages_test.mjs" "$info" "$work/folders" || status=$?
if [ "$status" -ne 0 ]; then tail -n 40 "$work/stderr.log" >&2; fi

kill -TERM "$pid"
exit_code=0
wait "$pid" || exit_code=$?
pid=""
if [ "$exit_code" -ne 0 ]; then
    echo "case_settings_pages_test: the program ended with $exit_code after SIGTERM" >&2
    status=1
fi
exit "$status"
