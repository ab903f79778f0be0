#!/usr/bin/env bash
# Runs one front-end benchmark script against the real program on a private
# data home.
#   page_ratio.sh <case_list_ratio.mjs|material_list_ratio.mjs> <quillmark executable>
set -euo pipefail
script="$1"
program="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_DATA_HOME" "$work/folders"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
info="$XDG_DATA_HOME/QuillMark 5/data/v5/runtime/loopback-ipc.json"
"$program" --loopback-ipc >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
for _ in $(seq 1 600); do [ -s "$info" ] && break; sleep 0.1; done
node "$here/$script" "$info" "$work/folders"
