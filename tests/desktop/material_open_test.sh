#!/usr/bin/env bash
# A recognised material's original handed to the desktop: on a private
# session bus with the file-manager stand-in and a default application of
# the test's own (a .desktop entry and mimeapps.list in the test's HOME,
# which GIO reads), the program opens the original in that application and
# shows it selected in the file manager; an original whose bytes changed
# behind the program's back is refused and handed to nobody.
#
#   material_open_test.sh <quillmark> <desktop_standins>
set -euo pipefail
if [ -z "${QM_DESKTOP_TEST_BUS:-}" ]; then
    export QM_DESKTOP_TEST_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$1"
standins="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
fail() {
    echo "FAIL: $*" >&2
    echo "--- program stderr" >&2; tail -n 30 "$tmp/err" >&2 2>/dev/null || true
    echo "--- log" >&2; tail -n 30 "$log" >&2 2>/dev/null || true
    echo "--- record" >&2; cat "$tmp/record" >&2 2>/dev/null || true
    echo "--- case" >&2; tail -n 20 "$tmp/case.err" >&2 2>/dev/null || true
    exit 1
}

mkdir -p "$XDG_DATA_HOME/applications"

# The default application for text files and PDFs: records what it was given.
: >"$tmp/record"
cat >"$tmp/opener.sh" <<EOF
#!/bin/sh
printf 'open %s\n' "\$1" >>"$tmp/record"
EOF
chmod +x "$tmp/opener.sh"
cat >"$XDG_DATA_HOME/applications/qm-test-opener.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test opener
Exec=$tmp/opener.sh %f
MimeType=text/plain;application/pdf;
NoDisplay=true
EOF
cat >"$XDG_CONFIG_HOME/mimeapps.list" <<EOF
[Default Applications]
text/plain=qm-test-opener.desktop
application/pdf=qm-test-opener.desktop
EOF

# The program's window needs a screen: our own X server.
start_xvfb

"$standins" "$tmp/record" >"$tmp/standins.out" &
pids+=($!)
wait_for 20 grep -q ready "$tmp/standins.out" || fail "stand-ins did not start"

"$bin" --loopback-ipc >"$tmp/out" 2>"$tmp/err" &
app=$!
pids+=($app)
info="$root/v5/runtime/loopback-ipc.json"
wait_for 90 test -s "$info" || fail "no loopback runtime file"
json_field() { node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]])' "$@"; }
port="$(json_field "$info" port)"
token="$(json_field "$info" token)"
invoke() {  # invoke <command> <JSON arguments>
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$2" \
        "http://127.0.0.1:$port/ipc/$1"
}

# A folder recognised by the program (our runtime, the stand-in model).
folder="$tmp/王五诉赵六借款纠纷"
mkdir -p "$folder"
printf '%s' '原告王五诉称：被告赵六于2025年1月借款十万元，至今未还。' >"$folder/起诉状.txt"
printf '%s' '原告诉称被告拖欠借款十万元，约定年底前归还。' >"$folder/案情摘要.txt"
node "$here/recognised_case.mjs" "$info" "$folder" "$tmp/case.json" >"$tmp/case.out" 2>"$tmp/case.err" &
pids+=($!)
reporter=$!
wait_for 280 test -s "$tmp/case.json" || fail "the folder was not recognised"
kill -0 "$reporter" 2>/dev/null || fail "the stand-in model ended early"

ref() {  # ref <relative path>: the material's full reference as command arguments
    node -e '
        const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        const i = c.detail.materials.items.find((x) => x.relativePath === process.argv[2]);
        if (i) console.log(JSON.stringify({ caseFileId: c.caseId, inventoryRef: i.inventoryRef, documentLinkId: i.documentLinkId, contentKey: i.contentKey }));
    ' "$tmp/case.json" "$1"
}
summary="$(ref '案情摘要.txt')"
[ -n "$summary" ] || fail "no reference for 案情摘要.txt: $(cat "$tmp/case.json")"

# Opened in the desktop's default application, by its path.
answer="$(invoke case_material_open_original_v5 "$summary")"
[ "$answer" = null ] || fail "open answered $answer"
wait_for 20 grep -qxF "open $folder/案情摘要.txt" "$tmp/record" || fail "the default application was not started with the original"

# Shown in the file manager, selected.
answer="$(invoke case_material_reveal_original_v5 "$summary")"
[ "$answer" = null ] || fail "reveal answered $answer"
uri="$(node -e 'console.log(require("url").pathToFileURL(process.argv[1]).href)' "$folder/案情摘要.txt")"
wait_for 20 grep -qxF "show-items $uri" "$tmp/record" || fail "the file manager was not asked to show $uri"

# The same size with other bytes: refused, and nothing is handed on.
complaint="$(ref '起诉状.txt')"
before="$(wc -l <"$tmp/record")"
size="$(stat -c %s "$folder/起诉状.txt")"
head -c "$size" /dev/zero | tr '\0' 'x' >"$folder/起诉状.txt"
answer="$(invoke case_material_open_original_v5 "$complaint")"
[ "$answer" != null ] || fail "a changed original was opened"
answer="$(invoke case_material_reveal_original_v5 "$complaint")"
[ "$answer" != null ] || fail "a changed original was revealed"
sleep 1
[ "$(wc -l <"$tmp/record")" = "$before" ] || fail "a changed original was handed on: $(tail -n 2 "$tmp/record")"

kill -TERM "$app"
status=0
timeout 30 tail --pid="$app" -f /dev/null || fail "the program did not end on SIGTERM"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the program ended with $status"
echo "material open: ok"
