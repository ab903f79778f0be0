#!/usr/bin/env bash
# Feedback tickets in the real program over its loopback host: without
# service settings an upload answers the configuration text and keeps a
# Markdown copy in the documents folder; with the back-end stand-in, a
# program killed after the report row reached the service and before its
# second local save leaves the ticket "uploading", and a refresh after the
# restart makes it "open".
#   feedback_commands_test.sh <quillmark executable> <fake_feedback_service executable>
set -euo pipefail
bin="$1"
fake_bin="$2"
tmp="$(mktemp -d)"
pid=""
fake_pid=""
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    if [ -n "$fake_pid" ] && kill -0 "$fake_pid" 2>/dev/null; then kill -TERM "$fake_pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"

new_home feedback
info_file="$root/v5/runtime/loopback-ipc.json"
start_program() {
    rm -f "$info_file"
    "$bin" --loopback-ipc </dev/null >"$tmp/out" 2>"$tmp/err" &
    pid=$!
    listening() {
        kill -0 "$pid" 2>/dev/null || fail "the program ended before it listened: $(cat "$tmp/err")"
        [ -s "$info_file" ]
    }
    wait_for 90 listening || fail "no $info_file: $(cat "$tmp/err")"
    port="$(grep -o '"port":[0-9]*' "$info_file" | cut -d: -f2)"
    token="$(grep -o '"token":"[^"]*"' "$info_file" | cut -d'"' -f4)"
}
stop_program() {
    kill -TERM "$pid"
    local rc=0
    wait "$pid" || rc=$?
    pid=""
    [ "$rc" = 0 ] || fail "the program ended with $rc after SIGTERM: $(cat "$tmp/err")"
}
invoke() {  # invoke <command> <JSON arguments>
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$2" \
        "http://127.0.0.1:$port/ipc/$1"
}

# ---- not configured
start_program
[ "$(invoke list_feedback_tickets '{}')" = "[]" ] || fail "a fresh home lists tickets"
[ "$(invoke count_unread_feedback_replies '{}')" = "0" ] || fail "a fresh home counts replies"
bundle="$(invoke collect_feedback_diagnostic '{"context":{"case_id":" abc "}}')"
grep -qF '"case_short_code":"QM-BA7816"' <<<"$bundle" || fail "no derived short code: $bundle"
grep -qE '"applied_migration_version":[0-9]+' <<<"$bundle" || fail "no migration version: $bundle"
grep -qF '"feedback_server":null' <<<"$bundle" || fail "a self-test without a service: $bundle"
answer="$(invoke upload_feedback_report "{\"info\":$bundle,\"description\":\"页面空白\"}")"
grep -qF '反馈上传未配置:缺少 QUILLMARK_TELEMETRY_URL / KEY|saved=' <<<"$answer" || fail "upload answered: $answer"
copy="$(ls "$HOME/Documents/QuillMark 5/feedback/"卷宗台反馈_*.md)"
grep -qF '页面空白' "$copy" || fail "the Markdown copy lacks the description"
[ "$(invoke list_feedback_tickets '{}')" = "[]" ] || fail "a ticket was stored without a service"
stop_program

# ---- the stand-in
"$fake_bin" "$tmp/fake" &
fake_pid=$!
wait_for 30 test -s "$tmp/fake" || fail "the stand-in did not start"
read -r fake_base fake_key <"$tmp/fake"
python3 - "$root/v5/settings.json" "$fake_base" "$fake_key" <<'PY'
import json, sys
path, base, key = sys.argv[1:4]
with open(path, encoding="utf-8") as f:
    doc = json.load(f)
doc.setdefault("service_endpoints", {})
doc["service_endpoints"]["hosted_backend_base_url"] = base + "///"
doc["service_endpoints"]["hosted_backend_client_key"] = key
with open(path, "w", encoding="utf-8") as f:
    json.dump(doc, f, ensure_ascii=False, indent=2)
PY
installation="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["installation_id"])' "$root/v5/settings.json")"
start_program
curl -s -X POST --data "" "$fake_base/__control/apply-then-hang-report" >/dev/null
invoke upload_feedback_report "{\"info\":$bundle,\"description\":\"崩溃前\"}" >"$tmp/upload" &
upload_pid=$!
row_arrived() {
    curl -s -H "apikey: $fake_key" -H "Authorization: Bearer $fake_key" -H "x-quillmark-installation-id: $installation" \
        "$fake_base/rest/v1/feedback_reports?installation_id=eq.$installation" | grep -qF '"status":"open"'
}
wait_for 30 row_arrived || fail "the report row never reached the stand-in"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
wait "$upload_pid" 2>/dev/null || true

start_program
listed="$(invoke list_feedback_tickets '{}')"
grep -qF '"status":"uploading"' <<<"$listed" || fail "after the kill the ticket is not uploading: $listed"
refreshed="$(invoke refresh_feedback_tickets '{}')"
grep -qF '"status":"open"' <<<"$refreshed" || fail "the refresh did not open the ticket: $refreshed"
grep -qF '"last_error":null' <<<"$refreshed" || fail "the refresh kept a failure: $refreshed"
stop_program
echo "feedback commands: ok"
