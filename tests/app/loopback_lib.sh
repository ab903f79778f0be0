# Shared by the tests that drive the program over its loopback command
# protocol (started with --loopback-ipc, without a display). Needs
# startup_lib.sh first (new_home, wait_for, fail).

# start_serving <bin> <out prefix>: starts the program and waits until it
# has written a fresh runtime file; sets pid, port and token.
start_serving() {
    local info="$root/v5/runtime/loopback-ipc.json"
    rm -f "$info"
    "$1" --loopback-ipc </dev/null >"$2.out" 2>"$2.err" &
    pid=$!
    wait_for 60 test -s "$info" || fail "the program did not listen: $(cat "$2.err")"
    port="$(grep -o '"port":[0-9]*' "$info" | cut -d: -f2)"
    token="$(grep -o '"token":"[^"]*"' "$info" | cut -d'"' -f4)"
}

# invoke <command> <JSON arguments>: the answer's body.
invoke() {
    curl -s --max-time 30 -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
        --data "$2" "http://127.0.0.1:$port/ipc/$1"
}

# save_draft <name>: saves a contract draft of that name; fails unless the
# answer carries the new draft.
save_draft() {
    local args answer
    args="{\"contractName\":\"$1\",\"contractType\":\"买卖合同\",\"stance\":\"买方\",\"requirement\":\"要求\",\"draftMd\":\"# $1\"}"
    answer="$(invoke save_contract_draft "$args")"
    [[ "$answer" == *"\"id\""* ]] || fail "save_contract_draft $1: $answer"
}

# stop_orderly: SIGTERM, then the program must end with 0.
stop_orderly() {
    kill -TERM "$pid"
    local rc=0
    wait "$pid" || rc=$?
    [ "$rc" = 0 ] || fail "the program ended with $rc after SIGTERM"
}
