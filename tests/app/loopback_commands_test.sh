#!/usr/bin/env bash
# The real program, started headless with its loopback host over a data home
# whose settings.json still holds an old LAN team's secrets: the secrets
# move into the credential vault at start-up and appear in no file or log
# line afterwards, and commands of the running program answer over the
# loopback host.
#   loopback_commands_test.sh <quillmark executable>
set -euo pipefail
bin="$1"
tmp="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"

new_home loopback
secret='s3cret-团队-4471'
code='PAIR-998877'
mkdir -p "$root"
chmod 700 "$root"
cat >"$root/settings.json" <<JSON
{
  "agent_runtime": "pi",
  "team": {
    "team_id": "team-7",
    "team_name": "所内团队",
    "team_secret": "$secret",
    "member_id": "m-1",
    "my_name": "张律师",
    "role": "member",
    "pairing_code": "$code"
  }
}
JSON
chmod 600 "$root/settings.json"

info="$root/v5/runtime/loopback-ipc.json"
"$bin" --loopback-ipc </dev/null >"$tmp/out" 2>"$tmp/err" &
pid=$!
listening() {
    kill -0 "$pid" 2>/dev/null || fail "the program ended before it listened: $(cat "$tmp/err")"
    [ -s "$info" ]
}
wait_for 90 listening || fail "no $info: $(cat "$tmp/err")"
port="$(grep -o '"port":[0-9]*' "$info" | cut -d: -f2)"
token="$(grep -o '"token":"[^"]*"' "$info" | cut -d'"' -f4)"
invoke() {  # invoke <command> <JSON arguments>
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$2" \
        "http://127.0.0.1:$port/ipc/$1"
}

# The credits overview counts against the installation's one data space.
overview="$(invoke get_yuandian_credits_overview '{}')"
month="$(date +%Y-%m)"
want="{\"current\":{\"year_month\":\"$month\",\"credits_used\":0,\"api_calls\":0,\"kb_hits\":0,\"updated_at\":\"\"},\"prev_month\":null,\"total_credits\":0,\"total_api_calls\":0,\"total_kb_hits\":0,\"ledger_has_records\":false}"
[ "$overview" = "$want" ] || fail "get_yuandian_credits_overview answered: $overview"

# No semantic law package lies in a fresh home.
home_status="$(invoke detect_v5_law_semantic_home '{}')"
case "$home_status" in
    '{"found":false,'*'"package_version":null,"law_index_corpus_version":null}') ;;
    *) fail "detect_v5_law_semantic_home answered: $home_status" ;;
esac

# The page of the loopback host stands for the main window.
metrics="$(invoke get_window_bounds_metrics '{}')"
case "$metrics" in
    *仅主窗口*) fail "the loopback host was refused as another window: $metrics" ;;
esac

# The vault holds both secrets now, under the team's owner scope.
listed="$(invoke list_v5_credential_metadata '{"ownerScope":{"scope":"team","id":"team-7"}}')"
for id in legacy-team.team-secret legacy-team.pairing-code; do
    grep -qF "\"$id\"" <<<"$listed" || fail "the vault lacks $id: $listed"
done

kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || fail "the program ended with $rc after SIGTERM: $(cat "$tmp/err")"

# settings.json keeps the membership but not its secrets, and no file of
# the data home (log, temporary or backup files, databases) holds them in
# the clear.
grep -qF '"team_id": "team-7"' "$root/settings.json" || fail "the membership was lost: $(cat "$root/settings.json")"
for key in team_secret pairing_code; do
    ! grep -qF "\"$key\"" "$root/settings.json" || fail "settings.json still has $key"
done
for needle in "$secret" "$code"; do
    if grep -rlaF "$needle" "$HOME" "$tmp/out" "$tmp/err" >"$tmp/found"; then
        fail "a secret is still readable in: $(cat "$tmp/found")"
    fi
done
grep -qF "旧团队凭据已迁入本机凭据库" "$log" || fail "the move was not logged"
echo "loopback commands: ok"
