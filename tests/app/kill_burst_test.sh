#!/usr/bin/env bash
# Six writers save drafts over the loopback protocol while the program is
# killed with SIGKILL at random moments, again and again, and restarted.
# At the end the database passes its integrity check and holds every draft
# whose save was answered. The seed is printed; QM_KILL_SEED repeats a run.
set -euo pipefail
bin="$1"
tool="$2"
kills="${3:-20}"
budget="${4:-170}"
seed="${QM_KILL_SEED:-$(( $(date +%s) % 32768 ))}"
echo "kill burst: seed=$seed kills=$kills"
RANDOM="$seed"
tmp="$(mktemp -d)"
pid=""
writers=()
cleanup() {
    touch "$tmp/stop"
    for w in "${writers[@]}"; do kill "$w" 2>/dev/null || true; done
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"
. "$(dirname "$0")/loopback_lib.sh"

new_home burst
info="$root/v5/runtime/loopback-ipc.json"

# writer <n>: saves drafts named w<n>-<i> for ever; records each one the
# program answered with the saved draft.
writer() {
    local n="$1" i=0 p t answer args
    while [ ! -e "$tmp/stop" ]; do
        if [ ! -s "$info" ]; then sleep 0.05; continue; fi
        p="$(grep -o '"port":[0-9]*' "$info" 2>/dev/null | cut -d: -f2)" || true
        t="$(grep -o '"token":"[^"]*"' "$info" 2>/dev/null | cut -d'"' -f4)" || true
        if [ -z "$p" ] || [ -z "$t" ]; then sleep 0.05; continue; fi
        i=$((i + 1))
        args="{\"contractName\":\"w$n-$i\",\"contractType\":\"买卖合同\",\"stance\":\"买方\",\"requirement\":\"r\",\"draftMd\":\"# w$n-$i\"}"
        answer="$(curl -s --max-time 20 -X POST -H "Authorization: Bearer $t" -H 'Content-Type: application/json' \
            --data "$args" "http://127.0.0.1:$p/ipc/save_contract_draft" 2>/dev/null)" || answer=""
        if [[ "$answer" == *"\"contract_name\":\"w$n-$i\""* ]]; then
            echo "w$n-$i" >>"$tmp/acked-$n"
        else
            sleep 0.02
        fi
    done
}

start_serving "$bin" "$tmp/start-0"
for n in 1 2 3 4 5 6; do
    writer "$n" &
    writers+=($!)
done

deadline=$((SECONDS + budget))
done_kills=0
while [ "$done_kills" -lt "$kills" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "only $done_kills kills within ${budget}s"
    # Let the writers work for 0.3 to 3 s, then kill at that moment.
    sleep "$((RANDOM % 3)).$((RANDOM % 10))$((RANDOM % 10))"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
    done_kills=$((done_kills + 1))
    if [ $((RANDOM % 4)) = 0 ] && [ "$done_kills" -lt "$kills" ]; then
        # Now and then a kill in the middle of the start itself.
        "$bin" --loopback-ipc </dev/null >"$tmp/early-$done_kills.out" 2>&1 &
        pid=$!
        sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=""
        done_kills=$((done_kills + 1))
    fi
    start_serving "$bin" "$tmp/start-$done_kills"
done
sleep 1
touch "$tmp/stop"
for w in "${writers[@]}"; do wait "$w" 2>/dev/null || true; done
writers=()
stop_orderly
pid=""

cat "$tmp"/acked-* 2>/dev/null | sort >"$tmp/acked" || true
acked="$(wc -l <"$tmp/acked")"
[ "$acked" -gt 0 ] || fail "no save was ever answered"
[ "$("$tool" query "$db" "PRAGMA integrity_check")" = ok ] || fail "integrity check failed"
"$tool" query "$db" "SELECT contract_name FROM contract_drafts" | sort >"$tmp/stored"
missing="$(comm -23 "$tmp/acked" "$tmp/stored" | head -n 5)"
[ -z "$missing" ] || fail "answered saves lost (seed $seed): $missing"
echo "kill burst: ok, $done_kills kills, $acked answered saves, none lost (seed $seed)"
