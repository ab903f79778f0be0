#!/usr/bin/env bash
# A workbench turn, started by the command "workbench_send_message_v5" over
# the loopback protocol, runs through the live session bridge on the
# program's database; its first delta reaches the loopback event stream as a
# "workbench-event" of kind "assistant-delta". The process running the turn
# and the program are then killed with SIGKILL mid-run: the next start
# settles the run as failed, keeps the lawyer's message, and leaves no
# runtime process behind. The turn's task is a task center card all along:
# running with its controls while the run runs, failed with nothing left to
# do but clear it after the restart, and gone from the list once cleared.
set -euo pipefail
bin="$1"
db_tool="$2"
tool="$3"
runtime="$4"
tmp="$(mktemp -d)"
pid=""
tool_pid=""
stream_pid=""
cleanup() {
    for p in "$pid" "$tool_pid" "$stream_pid"; do
        if [ -n "$p" ]; then kill -KILL "$p" 2>/dev/null || true; fi
    done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"
. "$(dirname "$0")/loopback_lib.sh"

new_home kill
q() { "$db_tool" query "$db" "$1"; }

start_serving "$bin" "$tmp/first"
mkdir -p "$tmp/stream"
"$tool" send "$root" "$runtime" "$tmp/stream" >"$tmp/turn" 2>"$tmp/turn.err" &
tool_pid=$!
wait_for 60 grep -qx listening "$tmp/turn" || fail "the turn's event stream did not listen: $(cat "$tmp/turn.err")"
info="$tmp/stream/loopback-ipc.json"
sport="$(grep -o '"port":[0-9]*' "$info" | cut -d: -f2)"
stoken="$(grep -o '"token":"[^"]*"' "$info" | cut -d'"' -f4)"
curl -s -N -H "Authorization: Bearer $stoken" "http://127.0.0.1:$sport/ipc-events" >"$tmp/events" &
stream_pid=$!
wait_for 60 grep -qx ready "$tmp/turn" || fail "the stream was not followed: $(cat "$tmp/turn.err")"
val() { sed -n "s/^$1=//p" "$tmp/turn"; }
workspace="$(val workspace)"
session="$(val session)"
wsrev="$(q "SELECT revision FROM workbench_workspaces WHERE id = '$workspace'")"
srev="$(q "SELECT revision FROM agent_sessions WHERE id = '$session'")"
request="$(cat /proc/sys/kernel/random/uuid)"
input="{\"input\":{\"workspaceId\":\"$workspace\",\"expectedWorkspaceRevision\":$wsrev,\"sessionId\":\"$session\",\"expectedSessionRevision\":$srev,\"requestId\":\"$request\",\"content\":\"请梳理本案证据\"}}"
sent="$(curl -s --max-time 60 -X POST -H "Authorization: Bearer $stoken" -H 'Content-Type: application/json' \
    --data "$input" "http://127.0.0.1:$sport/ipc/workbench_send_message_v5")"
[[ "$sent" == *'"status":"accepted"'* ]] || fail "the message was not accepted: $sent $(cat "$tmp/turn.err")"
run="$(q "SELECT run_id FROM agent_run_epochs WHERE session_id = '$session' ORDER BY run_epoch DESC LIMIT 1")"
[ -n "$run" ] || fail "the message started no run"
wait_for 30 grep -q '"kind":"assistant-delta"' "$tmp/events" || fail "no delta on the event stream: $(cat "$tmp/events")"
grep '"event":"workbench-event"' "$tmp/events" | grep -q "\"runId\":\"$run\".*\"text\":\"正在梳理证据\"" \
    || fail "the delta does not carry the run and its text: $(cat "$tmp/events")"
[ "$(q "SELECT state FROM agent_runs WHERE id = '$run'")" = running ] || fail "the run is not running"
task="$(q "SELECT json_extract(envelope_json, '$.invocation.task_id') FROM agent_runs WHERE id = '$run'")"
[ -n "$task" ] || fail "the run names no task"
[ "$(q "SELECT state || ':' || revision FROM agent_tasks WHERE id = '$task'")" = running:1 ] \
    || fail "the run's task is not running: $(q "SELECT state || ':' || revision FROM agent_tasks WHERE id = '$task'")"
# card <answer>: the task's card out of a listing.
card() { printf '%s' "$1" | sed 's/},{"id":/}\n{"id":/g' | grep -F "\"id\":\"$task\"" || true; }
listed="$(card "$(invoke list_task_center_items '{}')")"
[[ "$listed" == *"\"runId\":\"$run\",\"title\":\"工作台对话：梳理本案证据\",\"status\":\"running\""* ]] \
    || fail "the running turn is not listed running: $listed"
[[ "$listed" == *'"availableActions":["pause","cancel"]'* ]] || fail "the running turn offers no controls: $listed"
runtime_pid="$(pgrep -P "$tool_pid" || true)"

kill -KILL "$tool_pid" "$pid"
wait "$tool_pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
tool_pid=""
pid=""
kill -KILL "$stream_pid" 2>/dev/null || true
stream_pid=""

# The runtime notices that its parent is gone.
if [ -n "$runtime_pid" ]; then
    wait_for 30 bash -c "! kill -0 $runtime_pid 2>/dev/null" || fail "the runtime outlived the killed turn"
fi

start_serving "$bin" "$tmp/second"
wait_for 60 grep -q '\[startup\] step=reconcile_live_runs end' "$log" || fail "no live reconcile step"
grep -qF '[startup] 收殓 1 条跨进程无法恢复的交互 run' "$log" \
    || fail "no reconcile line: $(grep '\[startup\]' "$log" | tail -n 20)"
[ "$(q "SELECT state FROM agent_runs WHERE id = '$run'")" = failed ] || fail "the killed run was not settled"
[ "$(q "SELECT state || ':' || revision FROM agent_tasks WHERE id = '$task'")" = failed:2 ] \
    || fail "the killed run's task was not settled: $(q "SELECT state || ':' || revision FROM agent_tasks WHERE id = '$task'")"
listed="$(card "$(invoke list_task_center_items '{}')")"
[[ "$listed" == *"\"runId\":\"$run\",\"title\":\"工作台对话：梳理本案证据\",\"status\":\"failed\""* ]] \
    || fail "the task center does not show the killed turn settled: $listed"
[[ "$listed" == *'"availableActions":["dismiss"]'* ]] || fail "the settled turn still offers controls: $listed"
[[ "$listed" == *'"actionRevision":2'* ]] || fail "the settled card quotes a stale revision: $listed"
# Cleared, the card leaves the list; the task itself stays.
dismissed="$(invoke perform_task_center_action "{\"taskId\":\"$task\",\"action\":\"dismiss\",\"expectedRevision\":2,\"requestId\":\"$(cat /proc/sys/kernel/random/uuid)\"}")"
[[ "$dismissed" == *'"status":"accepted"'* ]] || fail "the settled card could not be cleared: $dismissed"
after="$(invoke list_task_center_items '{}')"
[[ "$after" == \[* ]] || fail "the task center did not list: $after"
[ -z "$(card "$after")" ] || fail "a cleared card is still listed: $after"
[ "$(q "SELECT state FROM agent_tasks WHERE id = '$task'")" = failed ] || fail "clearing the card changed its task"
[ "$(q "SELECT role || ':' || content FROM agent_session_messages WHERE session_id = '$session' ORDER BY revision LIMIT 1")" \
    = "user:请梳理本案证据" ] || fail "the lawyer's message was lost"
[ "$(q "SELECT state || ':' || outcome_code FROM workbench_message_operations WHERE request_id = '$request'")" \
    = "accepted:accepted" ] || fail "the message's ledger row did not settle as accepted"
[ "$(q "PRAGMA integrity_check")" = ok ] || fail "integrity check failed"
stop_orderly
pid=""
echo PASS
