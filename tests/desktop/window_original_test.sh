#!/usr/bin/env bash
# The program's own window loads an allowed original: a recognised
# material is allowed, its address is dropped on the window as a link, and
# WebKit reads it through the quillmark:// scheme from the checked
# descriptor. An address nobody was given and an original rewritten after it
# was allowed are refused by the scheme, and a changed original is not
# allowed again. A workspace attachment's original is allowed from the
# workbench and read by the window the same way, and so is an archive form
# preview until it is closed.
#
#   window_original_test.sh <quillmark> <desktop_standins> <x11_probe>
set -euo pipefail
if [ -z "${QM_DESKTOP_TEST_BUS:-}" ]; then
    export QM_DESKTOP_TEST_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$1"
standins="$2"
probe="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
fail() {
    echo "FAIL: $*" >&2
    echo "--- window: $("$probe" state '卷宗台' 2>&1)" >&2
    echo "--- program stderr" >&2; tail -n 30 "$tmp/err" >&2 2>/dev/null || true
    echo "--- log" >&2; tail -n 40 "$log" >&2 2>/dev/null || true
    echo "--- case" >&2; tail -n 20 "$tmp/case.err" >&2 2>/dev/null || true
    exit 1
}

start_xvfb

: >"$tmp/record"
"$standins" "$tmp/record" >"$tmp/standins.out" &
pids+=($!)
wait_for 20 grep -q ready "$tmp/standins.out" || fail "stand-ins did not start"

"$bin" --loopback-ipc >"$tmp/out" 2>"$tmp/err" &
app=$!
pids+=($app)
info="$root/v5/runtime/loopback-ipc.json"
wait_for 90 test -s "$info" || fail "no loopback runtime file"
wait_for 60 bash -c "[ \"\$('$probe' state '卷宗台')\" = viewable ]" || fail "the main window is not shown"
wait_for 60 grep -q 'ui_stage=case_list_ready' "$log" || fail "the case list did not come up in the window"
json_field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$@"; }
port="$(json_field "$info" port)"
token="$(json_field "$info" token)"
invoke() {  # invoke <command> <JSON arguments>
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$2" \
        "http://127.0.0.1:$port/ipc/$1"
}

folder="$tmp/孙七诉周八合同纠纷"
mkdir -p "$folder"
printf '%s' '原告孙七诉称：被告周八未按合同约定交付货物，请求解除合同并返还货款五万元。' >"$folder/起诉状.txt"
printf '%s' '双方于2025年3月签订买卖合同，被告至今未交货。' >"$folder/案情摘要.txt"
node "$here/recognised_case.mjs" "$info" "$folder" "$tmp/case.json" >"$tmp/case.out" 2>"$tmp/case.err" &
reporter=$!
pids+=($reporter)
wait_for 280 test -s "$tmp/case.json" || fail "the folder was not recognised"
kill -0 "$reporter" 2>/dev/null || fail "the stand-in model ended early"

ref() {  # ref <relative path>: the material's full reference as command arguments
    node -e '
        const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const i = c.detail.materials.items.find((x) => x.relativePath === process.argv[2]);
        if (i) console.log(JSON.stringify({ caseFileId: c.caseId, inventoryRef: i.inventoryRef, documentLinkId: i.documentLinkId, contentKey: i.contentKey }));
    ' "$tmp/case.json" "$1"
}
url_of() {  # url_of <allow answer>: its originalUrl, or nothing
    node -e 'try { const a = JSON.parse(process.argv[1]); if (a && typeof a.originalUrl === "string") console.log(a.originalUrl); } catch {}' "$1"
}
served() {  # served <status> <length>: how often the window was answered so
    grep -cF "[window] material original status=$1 length=$2" "$log" || true
}
# drop_and_expect <address> <status> <length> <what>: the address dropped on
# the window as a link; the window must read it and get that answer.
drop_and_expect() {
    local before
    before="$(served "$2" "$3")"
    "$probe" drop '卷宗台' "$1" || fail "the drop of $4 was not taken"
    wait_for 30 bash -c "[ \"\$(grep -cF '[window] material original status=$2 length=$3' '$log' || true)\" -gt $before ]" \
        || fail "$4: the window was not answered $2 with $3 bytes: $(grep -F '[window] material original' "$log" | tail -n 3)"
}

summary="$(ref '案情摘要.txt')"
complaint="$(ref '起诉状.txt')"
[ -n "$summary" ] && [ -n "$complaint" ] || fail "no references: $(cat "$tmp/case.json")"

# An allowed original: the window reads the whole file from the scheme.
answer="$(invoke case_material_allow_original_v5 "$summary")"
url="$(url_of "$answer")"
case "$url" in quillmark://localhost/material-original/*) ;; *) fail "allow answered $answer" ;; esac
drop_and_expect "$url" 200 "$(stat -c %s "$folder/案情摘要.txt")" "the allowed original"

# An address of the route that was never given out is not served.
stranger="quillmark://localhost/material-original/00000000-0000-4000-8000-000000000000/original"
drop_and_expect "$stranger" 404 9 "an address never allowed"

# Rewritten in place after it was allowed (same size, other bytes): the
# grant no longer serves it, and it is not allowed again.
answer="$(invoke case_material_allow_original_v5 "$complaint")"
stale="$(url_of "$answer")"
[ -n "$stale" ] || fail "allow answered $answer"
size="$(stat -c %s "$folder/起诉状.txt")"
sleep 0.05
head -c "$size" /dev/zero | tr '\0' 'x' >"$folder/起诉状.txt"
refusal="原件在允许显示后已变化，请重新打开"
drop_and_expect "$stale" 410 "$(printf '%s' "$refusal" | wc -c)" "an original changed after it was allowed"
answer="$(invoke case_material_allow_original_v5 "$complaint")"
[ -z "$(url_of "$answer")" ] || fail "a changed original was allowed again: $answer"
# The first grant still serves its unchanged original.
drop_and_expect "$url" 200 "$(stat -c %s "$folder/案情摘要.txt")" "the allowed original, again"

# A workspace attachment goes the same road: allowed from the workbench's
# selection, read whole by the window from the scheme.
attached="$tmp/咨询材料/借款说明.txt"
mkdir -p "$(dirname "$attached")"
printf '%s' '钱九于2024年出借孙十十万元，孙十至今未还，双方有聊天记录为证。' >"$attached"
workspace="$(invoke create_ai_workspace_v5 '{"title":"窗口原件咨询","kind":"research"}' | node -e 'console.log(JSON.parse(require("fs").readFileSync(0, "utf8")).workspaceId ?? "")')"
[ -n "$workspace" ] || fail "no workspace was made"
added="$(invoke workbench_add_attachments_v5 "{\"workspaceId\":\"$workspace\",\"pathsToAdd\":[\"$attached\"],\"folderId\":null}")"
[ -n "$(node -e 'console.log(JSON.parse(process.argv[1]).added?.[0]?.id ?? "")' "$added")" ] || fail "the attachment was not added: $added"
# The selection is of an item of the workspace's snapshot, as the page has it.
snapshot="$(invoke workbench_shell_snapshot_v5 "{\"workspaceId\":\"$workspace\"}")"
item="$(printf '%s' "$snapshot" | node -e 'const s = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(s.items?.find((i) => i.kind === "source" && i.title === "借款说明.txt")?.id ?? "")')"
[ -n "$item" ] || fail "the attachment is not in the snapshot: $snapshot"
selected="$(invoke workbench_select_item_v5 "{\"workspaceId\":\"$workspace\",\"itemId\":\"$item\"}")"
access="$(printf '%s' "$selected" | node -e 'const s = JSON.parse(require("fs").readFileSync(0, "utf8")); const a = s.material?.access ?? {}; console.log(JSON.stringify({ workspaceId: process.argv[1], attachmentId: a.attachmentId, contentKey: a.contentKey }))' "$workspace")"
[ -n "$(node -e 'console.log(JSON.parse(process.argv[1]).contentKey ?? "")' "$access")" ] || fail "the selection gave no access: $selected"
answer="$(invoke workbench_allow_material_original_v5 "$access")"
attachment_url="$(url_of "$answer")"
case "$attachment_url" in quillmark://localhost/material-original/*) ;; *) fail "the attachment's allow answered $answer" ;; esac
drop_and_expect "$attachment_url" 200 "$(stat -c %s "$attached")" "the allowed attachment original"
"$probe" state '卷宗台' | grep -qx viewable || fail "the window went away"

# The archive's form preview: each form is granted to the window while the
# preview lives; after the close its address answers 404.
case_id="$(json_field "$tmp/case.json" caseId)"
summary_draft='{"lawFirm":"","formFields":{},"identity":"","claimsAndResult":"","fileTimeline":"","issues":"","lessons":"","archiveNote":"","retention":"permanent","fieldNotes":{}}'
forms="$(invoke archive_preview_forms "{\"caseId\":\"$case_id\",\"summary\":$summary_draft,\"closedOn\":\"\",\"retention\":\"permanent\"}")"
cover_of() {  # cover_of <field>: the cover document's field of the preview answer
    node -e 'try { const a = JSON.parse(process.argv[1]); console.log(a.documents?.[0]?.[process.argv[2]] ?? ""); } catch {}' "$forms" "$1"
}
cover_url="$(cover_of previewUrl)"
cover_pdf="$(cover_of sourcePath)"
case "$cover_url" in quillmark://localhost/material-original/*) ;; *) fail "the form preview answered $forms" ;; esac
drop_and_expect "$cover_url" 200 "$(stat -c %s "$cover_pdf")" "the cover of the form preview"
session="$(node -e 'console.log(JSON.parse(process.argv[1]).sessionId)' "$forms")"
invoke archive_close_form_preview "{\"caseId\":\"$case_id\",\"sessionId\":\"$session\"}" >/dev/null
[ ! -e "$cover_pdf" ] || fail "the closed preview left its files"
drop_and_expect "$cover_url" 404 9 "the cover after the preview closed"
"$probe" state '卷宗台' | grep -qx viewable || fail "the window went away"

kill -TERM "$app"
status=0
timeout 30 tail --pid="$app" -f /dev/null || fail "the program did not end on SIGTERM"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the program ended with $status"
echo "window original: ok"
