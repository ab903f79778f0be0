#!/usr/bin/env bash
# The pages in the program's own window (WebKitGTK under its own X server and
# session bus), driven like a user with the mouse and the keyboard: the case
# list comes up; a folder is chosen in the real folder dialog (the path typed
# into it) and lands in the import page's field, from which the case is
# imported and recognised; the case page in the window takes a
# "workbench-event" (from the analysis, or from a reanalysis started over the
# loopback host while the page is shown) and reads the case again; and a
# recognised PDF's original is drawn by pdf.js with its text layer in the
# material viewer.
#
#   window_pages_test.sh <quillmark>
set -euo pipefail
if [ -z "${QM_DESKTOP_TEST_BUS:-}" ]; then
    export QM_DESKTOP_TEST_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
fail() {
    echo "FAIL: $*" >&2
    echo "--- program stderr" >&2; tail -n 30 "$tmp/err" >&2 2>/dev/null || true
    echo "--- log" >&2; tail -n 30 "$log" >&2 2>/dev/null || true
    echo "--- case" >&2; tail -n 20 "$tmp/case.err" >&2 2>/dev/null || true
    exit 1
}

# The case folder: a PDF with a Chinese text layer, printed by Chromium.
folder="$tmp/qm-window-case"
mkdir -p "$folder"
cat >"$tmp/complaint.html" <<'HTML'
<!doctype html><meta charset="utf-8"><body style="font-size:28px"><h1>民事起诉状</h1>
<p>原告王五诉称：被告赵六于2025年1月借款十万元，至今未还。</p></body>
HTML
timeout 120 chromium --headless --no-sandbox --disable-gpu --no-pdf-header-footer \
    --user-data-dir="$tmp/chromium" --print-to-pdf="$folder/起诉状.pdf" "file://$tmp/complaint.html" \
    >"$tmp/chromium.out" 2>&1 || true
[ -s "$folder/起诉状.pdf" ] || fail "no PDF fixture: $(tail -n 5 "$tmp/chromium.out")"

# The window covers the whole screen (there is no window manager), so the
# page's controls sit at fixed places on it.
start_xvfb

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
stage_seen() { grep -q "ui_stage=$1 " "$log"; }
expect_stage() { wait_for "$2" stage_seen "$1" || fail "the window did not reach $1"; }
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.3; }

# ---- the case list in the window
expect_stage case_list_ready 60

# A provider on the stand-in model and recognition on our box, before the import.
node "$here/window_case.mjs" "$info" "$folder" "$tmp/case.json" >"$tmp/case.out" 2>"$tmp/case.err" &
pids+=($!)
helper=$!
wait_for 60 test -s "$tmp/case.json.provider" || fail "the provider was not set up"

# ---- the real folder dialog, from the import page
click 48 255                                   # 导入案件 in the navigation (fourth item)
dialog_open() { xdotool search --name '选择案件文件夹' >/dev/null; }
for attempt in 1 2 3; do
    click 886 82                               # 选择文件夹…
    if wait_for 10 dialog_open; then break; fi
done
dialog_open || fail "the folder dialog did not open"
xdotool windowfocus --sync "$(xdotool search --name '选择案件文件夹' | head -n1)"
# Away from 最近使用 (which takes no typed folder), then the path typed.
xdotool key alt+Home; sleep 0.5
xdotool key ctrl+l; sleep 0.3
xdotool key ctrl+a
xdotool type --delay 20 "$folder"; sleep 0.8
xdotool key Return
wait_for 15 bash -c '! xdotool search --name "选择案件文件夹"' || fail "the folder dialog did not take the typed path"

# The chosen path is the field's: importing from the form makes the case.
click 356 132                                  # 民商事
click 350 231                                  # 导入
listed() { invoke independent_pi_list_linkable_cases '{"input":{"includeEnded":true}}' | grep -q '"title":"qm-window-case"'; }
wait_for 60 listed || fail "the folder chosen in the dialog was not imported"

# ---- the case page in the window takes a "workbench-event" and reads the
# case again: from the case's own analysis while it runs, or else from a
# reanalysis started over the loopback host while the page is shown
open_case() {
    click 33 143                               # 案件 in the navigation (second item)
    sleep 2
    click 400 186                              # the case's row
}
open_case
wait_for 280 test -s "$tmp/case.json" || fail "the case was not recognised"
case_id="$(json_field "$tmp/case.json" caseId)"
from_json() {  # from_json <JavaScript expression of `v`>: reads JSON on stdin
    node -e 'let t="";process.stdin.on("data",d=>t+=d).on("end",()=>{const v=JSON.parse(t);console.log(eval(process.argv[1]))})' "$1"
}
analysis_of_case() {  # the id and state of the case's latest analysis
    invoke load_case_detail_v5 "{\"caseFileId\":\"$case_id\"}" \
        | from_json 'v.materials?.analysis ? v.materials.analysis.id + " " + v.materials.analysis.state : "none"'
}
analysis_settled() {  # whether the reanalysis' job has ended
    case "$(analysis_of_case)" in "$job "succeeded|"$job "partial|"$job "failed|"$job "cancelled) return 0;; esac
    return 1
}
job=""
for attempt in 1 2 3; do
    if stage_seen case_detail_refreshed; then break; fi
    # Under load a click may land before the list is drawn; like a user, the
    # test opens the case again before each further try.
    if [ "$attempt" -gt 1 ]; then open_case; sleep 2; fi
    started="$(invoke reanalyze_case_file_v5 "{\"caseFileId\":\"$case_id\"}")"
    job="$(printf '%s' "$started" | from_json 'v.analysisJobId ?? ""' 2>/dev/null || true)"
    [ -n "$job" ] || fail "the reanalysis was not started: $started"
    wait_for 60 stage_seen case_detail_refreshed && break
done
stage_seen case_detail_refreshed || fail "the case page did not read the case again on a workbench-event"
# The reanalysis ends before the original is opened, so the viewer reads a
# settled case and the program is stopped with no job in flight.
if [ -n "$job" ]; then
    wait_for 240 analysis_settled || fail "the reanalysis did not end: $(analysis_of_case)"
fi

# ---- a recognised PDF's original, drawn with its text layer
for attempt in 1 2 3; do
    click 337 118                              # 材料（1）
    sleep 1
    click 400 215                              # 起诉状.pdf
    sleep 1
    click 744 245                              # 原件
    if wait_for 30 stage_seen pdf_text_ready; then break; fi
done
stage_seen pdf_text_ready || fail "the PDF's text layer was not drawn in the window"
if grep -q '\[frontend\]' "$log"; then fail "the page reported errors: $(grep '\[frontend\]' "$log" | head -n 5)"; fi

kill -TERM "$app"
status=0
timeout 30 tail --pid="$app" -f /dev/null || fail "the program did not end on SIGTERM"
wait "$app" || status=$?
[ "$status" = 0 ] || fail "the program ended with $status"
echo "window pages: ok"
