#!/usr/bin/env bash
# A second start on the same data home, with a session bus, hands over to the
# running instance and ends: one line says so, and no shutdown of its own is
# written into the running instance's log.
set -euo pipefail
if [ -z "${QM_SECOND_START_IN_SESSION:-}" ]; then
    export QM_SECOND_START_IN_SESSION=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$1"
tmp="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
session_bus="$DBUS_SESSION_BUS_ADDRESS"
. "$(dirname "$0")/startup_lib.sh"
. "$(dirname "$0")/loopback_lib.sh"
export DBUS_SESSION_BUS_ADDRESS="$session_bus"

new_home second
start_serving "$bin" "$tmp/first"
rc=0
timeout 60 "$bin" </dev/null >"$tmp/second.out" 2>"$tmp/second.err" || rc=$?
[ "$rc" = 0 ] || fail "the second start ended with $rc: $(cat "$tmp/second.err")"
kill -0 "$pid" || fail "the running instance went away"
[ "$(grep -c "\[startup\] handed over to the running instance" "$log")" = 1 ] || fail "no hand-over line: $(cat "$log")"
if grep -q "\[lifecycle\]" "$log"; then fail "the second start wrote a shutdown: $(grep "\[lifecycle\]" "$log")"; fi
# The running instance still answers, and its own stop is logged once.
[ "$(invoke list_contract_preferences '{}')" = "[]" ] || fail "the running instance no longer answers"
stop_orderly
pid=""
[ "$(grep -c "\[lifecycle\] shutdown status=started" "$log")" = 1 ] || fail "not one shutdown: $(grep "\[lifecycle\]" "$log")"
echo "second start: ok"
