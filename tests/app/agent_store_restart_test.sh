#!/usr/bin/env bash
# Runs made through the agent runtime store while the program serves, then
# the program killed with SIGKILL and started again: the start-up reconcile
# fails every open run and closes the delegated children with their tasks,
# leaves paused and completed runs alone, and loses nothing committed. The
# queued follow-up and the open question survive and are taken up once.
set -euo pipefail
bin="$1"
db_tool="$2"
tool="$3"
tmp="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"
. "$(dirname "$0")/loopback_lib.sh"

new_home restart
q() { "$db_tool" query "$db" "$1"; }

start_serving "$bin" "$tmp/first"
"$tool" seed "$root" >"$tmp/seed" 2>"$tmp/seed.err" || fail "seeding failed: $(cat "$tmp/seed.err")"
grep -qx seeded "$tmp/seed" || fail "seeding did not finish: $(cat "$tmp/seed")"
val() { sed -n "s/^$1=//p" "$tmp/seed"; }
[ "$(q "SELECT state FROM agent_runs WHERE id = '$(val asking)'")" = running ] || fail "the asking run is not running"
[ "$(q "SELECT state FROM agent_runs WHERE id = '$(val child0)'")" = running ] || fail "the child is not running"

kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""

start_serving "$bin" "$tmp/second"
grep -q '\[startup\] step=reconcile_delegated_runs end' "$log" || fail "no delegated reconcile step"
grep -q '\[startup\] step=reconcile_live_runs end' "$log" || fail "no live reconcile step"
grep -qF '[startup] 已收口 2 条无法跨进程恢复的 delegated run' "$log" \
    || fail "no delegated reconcile line: $(grep '\[startup\]' "$log" | tail -n 20)"
grep -qF '[startup] 收殓 3 条跨进程无法恢复的交互 run(其中 0 条答案已产出、仅未收口)' "$log" \
    || fail "no reconcile line: $(grep '\[startup\]' "$log" | tail -n 20)"

state() { q "SELECT state FROM agent_runs WHERE id = '$1'"; }
for k in accepted asking parent child0 child1; do
    [ "$(state "$(val $k)")" = failed ] || fail "$k run is $(state "$(val $k)"), expected failed"
done
[ "$(state "$(val paused)")" = paused ] || fail "the paused run changed"
[ "$(state "$(val completed)")" = completed ] || fail "the completed run changed"
for k in child0_task child1_task; do
    got="$(q "SELECT state || ':' || revision FROM agent_tasks WHERE id = '$(val $k)'")"
    [ "$got" = failed:2 ] || fail "$k is $got, expected failed:2"
done
# Nothing committed before the kill is lost: every run keeps its accepted event.
[ "$(q "SELECT COUNT(*) FROM agent_runs r JOIN agent_run_events e ON e.run_id = r.id AND e.sequence = 1 \
       AND e.event_type = 'accepted'")" = 7 ] || fail "runs or their accepted events are missing"
[ "$(q "PRAGMA integrity_check")" = ok ] || fail "integrity check failed"

# The open question is still listed, answered once, then gone.
request="$(val request)"
listed="$(invoke workbench_list_pending_user_inputs_v5 '{}')"
[[ "$listed" == *"\"id\":\"$request\""* ]] || fail "the question is not listed after the restart: $listed"
[[ "$listed" == *'"label":"材料起草台"'* ]] || fail "the question has no source: $listed"
[ "$("$tool" answer "$root" "$request")" = answered ] || fail "the question was not answered"
[ "$("$tool" answer "$root" "$request")" = "not answered" ] || fail "the question was answered twice"
listed="$(invoke workbench_list_pending_user_inputs_v5 '{}')"
[[ "$listed" != *"$request"* ]] || fail "an answered question is still listed: $listed"

# The queued follow-up opens under the real master key, once.
out="$("$tool" claim "$root" "$(val continuation)")"
[[ "$out" == *"content=请继续起草第二部分"* && "$out" == *applied* ]] || fail "the follow-up was not taken up: $out"
[ "$("$tool" claim "$root" "$(val continuation)")" = "claim lost" ] || fail "the follow-up was taken up twice"

# A second restart finds nothing left to reconcile.
stop_orderly
pid=""
before="$(grep -cE '\[startup\] (收殓|已收口)' "$log")"
start_serving "$bin" "$tmp/third"
[ "$(grep -cE '\[startup\] (收殓|已收口)' "$log")" = "$before" ] || fail "the second restart reconciled again"
stop_orderly
pid=""

# A reconcile that cannot write refuses the start and names its cause.
"$tool" seed "$root" >"$tmp/seed2" 2>"$tmp/seed2.err" || fail "second seeding failed: $(cat "$tmp/seed2.err")"
"$db_tool" exec "$db" "CREATE TRIGGER restart_test_lock BEFORE UPDATE OF state ON agent_runs \
    BEGIN SELECT RAISE(ABORT, 'runs are locked by the test'); END"
rc=0
timeout 60 "$bin" </dev/null >"$tmp/refused.out" 2>"$tmp/refused.err" || rc=$?
echo "$rc" >"$tmp/refused.rc"
# The delegated children are skipped one by one (and counted); the live
# reconcile then cannot fail the open runs and start-up stops with its error.
expect_refusal "$tmp/refused" "收殓遗留交互 run 失败: runtime repository database error:" "runs are locked by the test"
grep -qF '[startup] 跳过 2 条损坏或无法确认的 delegated orphan run 候选' "$tmp/refused.err" \
    || fail "the skipped children were not counted: $(cat "$tmp/refused.err")"
"$db_tool" exec "$db" "DROP TRIGGER restart_test_lock"
start_serving "$bin" "$tmp/fourth"
grep -qF '[startup] 收殓 3 条跨进程无法恢复的交互 run' "$tmp/fourth.err" \
    || fail "the runs of the refused start were not reconciled afterwards: $(cat "$tmp/fourth.err")"
stop_orderly
pid=""
echo "agent store restart: ok"
