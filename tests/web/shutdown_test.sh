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

name=shutdown_test
# shellcheck source=program_under_test.sh
source "$here/program_under_test.sh"
db="$data_root/v5/quillmark.db"
log="$data_root/logs/quillmark.log"

start_program

QM_WORK="$work/scratch" node "$here/shutdown_pages_test.mjs" "$info" "$data_root" &
node_pid=$!
extra_pids=("$node_pid")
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
extra_pids=()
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
check_nothing_left || exit 1
echo "shutdown_test: ok"
