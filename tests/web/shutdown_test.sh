#!/usr/bin/env bash
# SIGTERM while the lawyer's work runs: the real program, headless with its
# loopback server on a private data home, with an imported case's first
# analysis and a workbench turn both waiting on the model
# (shutdown_pages_test.mjs sets them up and keeps the model waiting). The
# stop must end with 0 after the analysis job and the workbench run have
# reached their recorded end, cancelled, and leave nothing running behind.
#   shutdown_test.sh <quillmark executable> <database tool>
set -euo pipefail

program="$1"
db_tool="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

if [ ! -d "$here/node_modules/playwright-core" ]; then
    echo "shutdown_test: playwright-core is missing; run scripts/install-deps.sh" >&2
    exit 1
fi

work="$(mktemp -d)"
pid=""
node_pid=""
# The processes that carry this run's mark: the program and whatever it
# started (its agent runtimes).
marked() {
    local e p
    for e in /proc/[0-9]*/environ; do
        p="${e#/proc/}"; p="${p%/environ}"
        if grep -zqxF "QM_PAGE_TEST_RUN=$work" "$e" 2>/dev/null; then echo "$p"; fi
    done
}
cleanup() {
    for p in "$pid" "$node_pid"; do
        if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
    done
    for p in $(marked); do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "shutdown_test: $*" >&2
    exit 1
}

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME" "$work/scratch"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

data_root="$XDG_DATA_HOME/QuillMark 5/data"
info="$data_root/v5/runtime/loopback-ipc.json"
db="$data_root/v5/quillmark.db"
log="$data_root/logs/quillmark.log"

QM_PAGE_TEST_RUN="$work" "$program" --loopback-ipc >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
for _ in $(seq 1 600); do
    [ -s "$info" ] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it listened: $(cat "$work/stderr.log")"
    sleep 0.1
done
[ -s "$info" ] || fail "no $info after 60 s: $(cat "$work/stderr.log")"

QM_WORK="$work/scratch" node "$here/shutdown_pages_test.mjs" "$info" "$data_root" &
node_pid=$!
# Bounded only so that a broken setup cannot hang the suite.
for _ in $(seq 1 4000); do
    [ -e "$work/scratch/ready" ] && break
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
done
[ -e "$work/scratch/ready" ] || fail "the work was never set running"
[ -s "$work/scratch/case-id" ] || fail "the setup failed before the stop"

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
touch "$work/scratch/stopped"
node_rc=0
wait "$node_pid" || node_rc=$?
node_pid=""
[ "$rc" = 0 ] || fail "the program ended with $rc after SIGTERM: $(tail -n 20 "$work/stderr.log")"
[ "$node_rc" = 0 ] || fail "the setup checks failed"

q() { "$db_tool" query "$db" "$1"; }
# Both ended in their recorded state before the program did.
jobs="$(q "SELECT state FROM analysis_jobs ORDER BY created_at")"
[ "$jobs" = cancelled ] || fail "the analysis job ended as \"$jobs\", expected cancelled"
runs="$(q "SELECT r.state FROM agent_runs r JOIN workbench_conversation_sessions b ON b.session_id = r.session_id")"
[ "$runs" = cancelled ] || fail "the workbench run ended as \"$runs\", expected cancelled"
left="$(q "SELECT count(*) FROM agent_runs WHERE state IN ('accepted', 'running')")"
[ "$left" = 0 ] || fail "$left agent runs are still open: $(q "SELECT id || ' ' || state FROM agent_runs")"
# The stop waited for them rather than giving up at its limit.
for line in "[lifecycle] pi-runtime sidecars status=settled owner=workbench count=1" \
    "[lifecycle] analysis jobs status=settled count=1"; do
    grep -qF -- "$line" "$log" || fail "no \"$line\" in the log: $(grep -F '[lifecycle]' "$log")"
done
# Nothing the program started outlives it.
left="$(marked)"
if [ -n "$left" ]; then
    for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2 2>/dev/null; echo >&2; done
    fail "processes the program started are still running after it ended"
fi
echo "shutdown_test: ok"
