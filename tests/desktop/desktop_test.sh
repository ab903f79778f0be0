#!/usr/bin/env bash
# The program as a desktop application: under its own X server and session
# bus, with stand-ins for the tray host, the notification service and the file
# manager, it
# opens its window and draws the start page, registers its tray icon with
# the two menu items, hides to the tray on close with a one-time notice,
# comes back on a tray click, hands a second start to the running instance,
# grants and announces files dropped on the window, shows a case's folder
# in the file manager, answers the save chooser
# (dismissed or accepted), and ends with code 0 on SIGTERM (even with the
# chooser open) and on the tray's 退出. The page keeps the window's bounds
# across runs, a bound off the screen is brought back, and the close guard
# lets the page veto a close. Without a tray host it logs why and a close
# ends the program.
#
#   desktop_test.sh <quillmark> <desktop_standins> <x11_probe>
set -euo pipefail
if [ -z "${QM_DESKTOP_TEST_BUS:-}" ]; then
    export QM_DESKTOP_TEST_BUS=1
    exec dbus-run-session -- bash "$0" "$@"
fi
bin="$1"
standins="$2"
probe="$3"
source "$(dirname "${BASH_SOURCE[0]}")/session.sh"
fail() {
    echo "FAIL: $*" >&2
    echo "--- program stderr" >&2; cat "$tmp/err" >&2 2>/dev/null || true
    echo "--- log" >&2; tail -n 30 "$log" >&2 2>/dev/null || true
    echo "--- record" >&2; cat "$tmp/record" >&2 2>/dev/null || true
    echo "--- window: $("$probe" state '卷宗台' 2>&1); program: $(kill -0 "${app:-0}" 2>/dev/null && echo running || echo ended)" >&2
    if [ -n "${QM_DESKTOP_TEST_GDB:-}" ] && kill -0 "${app:-0}" 2>/dev/null; then
        gdb -p "$app" -batch -ex "thread apply all bt 25" 2>/dev/null | grep -E '^#|^Thread' >&2 || true
    fi
    exit 1
}

# Our own X server on a free display number.
start_xvfb

: >"$tmp/record"
"$standins" "$tmp/record" >"$tmp/standins.out" &
pids+=($!)
wait_for 20 grep -q ready "$tmp/standins.out" || fail "stand-ins did not start"

# start_program <name> [arguments]: starts the program, waits for its setup to end.
start_program() {
    local name="$1"; shift
    local before=0
    [ -f "$log" ] && before="$(grep -c '\[startup\] setup end' "$log" || true)"
    "$bin" "$@" >"$tmp/out" 2>"$tmp/err" &
    app=$!
    pids+=($app)
    wait_for 90 bash -c "[ \"\$(grep -c '\[startup\] setup end' '$log' 2>/dev/null)\" -gt $before ]" \
        || fail "setup did not finish ($name)"
}
window_is() { [ "$("$probe" state '卷宗台')" = "$1" ]; }
program_ended() { ! kill -0 "$app" 2>/dev/null; }
# close_until <title> <condition...>: the window manager's close, until the
# condition holds. Under load a close sent just after a window was (re)shown
# is now and then not delivered; like a user, the test clicks again.
close_until() {
    local title="$1"; shift
    for attempt in 1 2 3; do
        "$probe" close "$title" || true
        if wait_for 5 "$@"; then return 0; fi
    done
    return 1
}
close_main() { close_until '卷宗台' "$@"; }
expect_window() { wait_for 30 window_is "$1" || fail "$2 (window is $("$probe" state '卷宗台'))"; }
expect_exit_0() {
    local status=0
    timeout 30 tail --pid="$app" -f /dev/null || fail "$1: the program did not end"
    wait "$app" || status=$?
    [ "$status" = 0 ] || fail "$1: exit code $status"
}
tray_call() {  # tray_call <path> <method> <args...>
    local path="$1" method="$2"; shift 2
    gdbus call --session --dest "$item" --object-path "$path" --method "$method" -- "$@"
}

# ---- first run: window, page, tray, second start, close to tray, 退出
start_program "first run"
wait_for 30 grep -q '^register ' "$tmp/record" || fail "the tray did not register with the watcher"
item="$(sed -n 's/^register \([^ ]*\) .*/\1/p' "$tmp/record" | tail -n1)"

# The tray icon and its menu, as a tray host reads them.
props="$(tray_call /StatusNotifierItem org.freedesktop.DBus.Properties.GetAll org.kde.StatusNotifierItem)" \
    || fail "no tray item properties"
grep -q "'Id': <'quillmark-main-tray'>" <<<"$props" || fail "tray id: $props"
grep -q "'ToolTip': <('', @a(iiay) \[\], '卷宗台', '')>" <<<"$props" || fail "tray tooltip: $props"
grep -q "'ItemIsMenu': <false>" <<<"$props" || fail "the tray opens its menu on a left click: $props"
grep -q "'Menu': <objectpath '/MenuBar'>" <<<"$props" || fail "tray menu path: $props"
layout="$(tray_call /MenuBar com.canonical.dbusmenu.GetLayout 0 -1 '[]')" || fail "no tray menu"
labels="$(grep -o "'label': <'[^']*'>" <<<"$layout" | sed "s/'label': <'\(.*\)'>/\1/" | paste -sd'|')"
[ "$labels" = "打开卷宗台|退出" ] || fail "tray menu items: $labels"

# The window shows the start page: the screen is no longer blank.
expect_window viewable "the main window is not shown"
drawn() {
    local s colours dark
    s="$("$probe" stats)" || return 1
    colours="$(sed 's/.*colours=\([0-9]*\).*/\1/' <<<"$s")"
    dark="$(sed 's/.*dark=\([0-9]*\).*/\1/' <<<"$s")"
    # Text drawn in a CJK font gives many shades and a fair number of dark pixels.
    [ "$colours" -ge 40 ] && [ "$dark" -ge 500 ]
}
wait_for 60 drawn || fail "the window stayed blank: $("$probe" stats)"
# The page in the window got every answer of its commands over the scheme.
wait_for 30 grep -q 'ui_stage=start_page_ready' "$log" || fail "the start page did not get its answers"
grep -q 'ui_first_paint elapsed_ms=' "$log" || fail "the start page did not report its first paint"
# The case list (the first page) runs in WebKitGTK under the page policy,
# and nothing on the page threw uncaught.
wait_for 30 grep -q 'ui_stage=case_list_ready' "$log" || fail "the case list did not come up in the window"
if grep -q '\[frontend\]' "$log"; then fail "the page reported errors: $(grep '\[frontend\]' "$log" | head -n 5)"; fi

# A second start hands over to the running instance and ends at once.
timeout 30 "$bin" --some-argument >"$tmp/out2" 2>"$tmp/err2" || fail "second start: exit code $? ($(cat "$tmp/err2"))"
kill -0 "$app" 2>/dev/null || fail "the first instance ended on a second start"
window_is viewable || fail "the window is not shown after a second start"

# Closing hides to the tray, with the notice the first time only.
notice='notify summary=卷宗台 body=卷宗台仍在后台运行，右键托盘图标可退出。'
close_main window_is hidden || fail "close did not hide the window"
wait_for 10 grep -qF "$notice" "$tmp/record" || fail "no close-to-tray notice"
grep -q '"tray_hint_shown": *true' "$root/settings.json" || fail "tray_hint_shown not stored"
tray_call /StatusNotifierItem org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "Activate failed"
expect_window viewable "a left click did not show the window"
close_main window_is hidden || fail "the second close did not hide the window"
tray_call /MenuBar com.canonical.dbusmenu.Event 1 clicked '<0>' 0 >/dev/null || fail "menu event failed"
expect_window viewable "打开卷宗台 did not show the window"
kill -0 "$app" 2>/dev/null || fail "the program ended on close"
# 退出 from the tray: the close is not turned into hiding.
tray_call /MenuBar com.canonical.dbusmenu.Event 2 clicked '<0>' 0 >/dev/null || fail "menu event failed"
expect_exit_0 "退出"
[ "$(grep -cF "$notice" "$tmp/record")" = 1 ] || fail "the notice was shown more than once"

# ---- second run, with the loopback form of the command protocol: dropped
# files; the notice does not come back; the save chooser answers through the
# command protocol; SIGTERM ends with 0, even with a chooser open
start_program "second run" --loopback-ipc
wait_for 30 bash -c "[ \"\$(grep -c '^register ' '$tmp/record')\" = 2 ]" || fail "the tray did not register again"
item="$(sed -n 's/^register \([^ ]*\) .*/\1/p' "$tmp/record" | tail -n1)"
expect_window viewable "the main window is not shown (second run)"

info="$root/v5/runtime/loopback-ipc.json"
wait_for 10 test -s "$info" || fail "no loopback runtime file"
port="$(grep -o '"port":[0-9]*' "$info" | cut -d: -f2)"
token="$(grep -o '"token":"[^"]*"' "$info" | cut -d'"' -f4)"
invoke() {  # invoke <command> <JSON arguments>
    curl -s -X POST -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$2" \
        "http://127.0.0.1:$port/ipc/$1"
}

# A case's material folder is shown in the file manager, selected.
mkdir -p "$tmp/case-folder"
printf '%s' '原告诉称被告拖欠借款十万元，请求判令归还本金及利息。' >"$tmp/case-folder/complaint.txt"
imported="$(invoke import_case_folder_v5 "{\"input\":{\"path\":\"$tmp/case-folder\",\"primaryClassification\":\"civil_commercial\"}}")"
case_id="$(printf '%s' "$imported" | grep -o '"caseId":"[^"]*"' | cut -d'"' -f4)"
[ -n "$case_id" ] || fail "the import answered $imported"
revealed="$(invoke reveal_case_material_root_v5 "{\"caseFileId\":\"$case_id\"}")"
[ "$revealed" = null ] || fail "reveal_case_material_root_v5 answered $revealed"
wait_for 10 grep -qxF "show-items file://$tmp/case-folder" "$tmp/record" || fail "the file manager was not asked to show the folder"

# A file dropped on the window becomes readable to the page's commands and
# is announced as an event.
mkdir -p "$tmp/files"
printf '案号,当事人\n(2026)京0105民初1号,张三\n' >"$tmp/files/证据 一.csv"
dropped="$tmp/files/证据 一.csv"
curl -s -N -H "Authorization: Bearer $token" "http://127.0.0.1:$port/ipc-events" >"$tmp/events" &
pids+=($!)
events=$!
invoke word_batch_read_dropped_file "{\"path\":\"$dropped\"}" | grep -q '不是拖入窗口的文件' \
    || fail "a file not dropped was readable"
"$probe" drop '卷宗台' "file://$tmp/files/%E8%AF%81%E6%8D%AE%20%E4%B8%80.csv" || fail "the drop was not taken"
native="{\"codec\":\"unix_bytes\",\"bytes\":\"$(printf '%s' "$dropped" | base64 -w0)\"}"
wait_for 10 grep -qF "{\"event\":\"quillmark://drag-drop\",\"payload\":{\"paths\":[\"$dropped\"],\"nativePaths\":[$native]}}" "$tmp/events" \
    || fail "no drop event: $(cat "$tmp/events")"
[ "$(invoke word_batch_read_dropped_file "{\"path\":\"$dropped\"}")" = "$(cat "$dropped")" ] \
    || fail "the dropped file cannot be read"
# A name that is not UTF-8 (GBK bytes) is read through the byte form the
# event carries.
gbk="$tmp/files/$(printf '\xb8\xe6\xd7\xb4').csv"
printf 'gbk,name\n' >"$gbk"
"$probe" drop '卷宗台' "file://$tmp/files/%B8%E6%D7%B4.csv" || fail "the second drop was not taken"
gbk_native="{\"codec\":\"unix_bytes\",\"bytes\":\"$(printf '%s' "$gbk" | base64 -w0)\"}"
wait_for 10 grep -qF "\"nativePaths\":[$gbk_native]" "$tmp/events" || fail "no byte form in the drop event: $(cat "$tmp/events")"
[ "$(invoke word_batch_read_dropped_file "{\"path\":$gbk_native}")" = "$(cat "$gbk")" ] \
    || fail "the dropped file with a GBK name cannot be read"
window_is viewable || fail "the drop took the window away"
kill "$events" 2>/dev/null || true

# The note window is a second window with the page, at the size asked for;
# asking again re-targets it instead of opening another.
note_is() { [ "$("$probe" state '通用便签')" = "$1" ]; }
[ "$(invoke open_sticky_note_window '{"bounds":{"width":600,"height":700,"alwaysOnTop":false}}')" = null ] \
    || fail "open_sticky_note_window refused"
wait_for 30 note_is viewable || fail "the note window did not open"
wait_for 10 bash -c "\"$probe\" geometry '通用便签' | grep -q ' 600 700\$'" \
    || fail "note window size: $("$probe" geometry '通用便签')"
[ "$(invoke open_sticky_note_window '{}')" = null ] || fail "open_sticky_note_window refused a second time"
close_until '通用便签' note_is missing || fail "the note window did not close"
window_is viewable || fail "closing the note window took the main window away"

# Window bounds are the page's: a bound off every monitor is brought back
# into the screen's work area (Xvfb: one 1280x800 screen).
bounds_request() {  # bounds_request <display> <x> <y> <width> <height>
    printf '{"request":{"displayIdentity":"%s","normalRect":{"x":%s,"y":%s,"width":%s,"height":%s},"maximized":false,"fullscreen":false}}' "$@"
}
geometry_is() { [ "$("$probe" geometry '卷宗台')" = "$1" ]; }
# Under load the window may still be settling from being shown again, which
# can undo a placement sent too early: the placement is sent again until the
# window is where it belongs.
placed_at() {  # placed_at <geometry> <bounds_request arguments...>
    local want="$1"; shift
    invoke apply_window_bounds "$(bounds_request "$@")" >/dev/null
    sleep 0.2
    geometry_is "$want"
}
# The page puts back the last run's placement when it starts; under load that
# can land late, so the test places the window only once the page is done.
wait_for 30 bash -c "[ \"\$(grep -c 'ui_stage=window_bounds_restored' '$log')\" -ge 2 ]" \
    || fail "the page did not restore the window's placement (second run)"
[ "$(invoke apply_window_bounds "$(bounds_request gone-monitor 5000 4000 1100 700)")" = null ] \
    || fail "apply_window_bounds refused an off-screen bound"
wait_for 20 placed_at "180 100 1100 700" gone-monitor 5000 4000 1100 700 || fail "the off-screen bound was not brought back: $("$probe" geometry '卷宗台')"
metrics="$(invoke get_window_bounds_metrics '{}')"
grep -q '"bounds":{"x":180.0,"y":100.0,"width":1100.0,"height":700.0}' <<<"$metrics" \
    || grep -q '"bounds":{"x":180,"y":100,"width":1100,"height":700}' <<<"$metrics" \
    || fail "window metrics: $metrics"
# The placement the page keeps for the next run.
[ "$(invoke apply_window_bounds "$(bounds_request gone-monitor 100 50 1100 700)")" = null ] || fail "apply_window_bounds"
wait_for 20 placed_at "100 50 1100 700" gone-monitor 100 50 1100 700 || fail "the window did not move: $("$probe" geometry '卷宗台')"

# The close guard: 退出 asks the page (an event with the attempt); a veto
# within the window keeps the program running, and the next close hides to
# the tray again.
curl -s -N -H "Authorization: Bearer $token" "http://127.0.0.1:$port/ipc-events" >"$tmp/events2" &
pids+=($!)
events=$!
sleep 0.5
started_before="$(grep -c '\[lifecycle\] shutdown status=started' "$log" || true)"
tray_call /MenuBar com.canonical.dbusmenu.Event 2 clicked '<0>' 0 >/dev/null || fail "menu event failed"
wait_for 10 grep -q '"event":"quillmark://close-requested"' "$tmp/events2" || fail "no close-requested event"
attempt="$(grep -o '"attemptId":[0-9]*' "$tmp/events2" | tail -n1 | cut -d: -f2)"
[ "$(invoke resolve_app_close_guard "{\"attemptId\":$attempt,\"allowClose\":false}")" = null ] \
    || fail "the veto was not taken"
wait_for 10 grep -q '\[lifecycle\] close guard status=rejected shutdown=cancelled' "$log" || fail "no cancelled close line"
kill -0 "$app" 2>/dev/null || fail "the program ended despite the veto"
[ "$(grep -c '\[lifecycle\] shutdown status=started' "$log" || true)" = "$started_before" ] \
    || fail "a vetoed close started the shutdown"
[ "$(invoke begin_app_close_guard '{}')" = '"close_guard_attempt_missing"' ] || fail "the ended attempt is still open"
kill "$events" 2>/dev/null || true
window_is viewable || fail "the vetoed close hid the window"

close_main window_is hidden || fail "close did not hide the window (second run)"
save_dialog() {  # save_dialog <title> <default path> <answer file>
    curl -s -o "$3" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
        -H 'Content-Type: application/json' \
        --data "{\"title\":\"$1\",\"defaultPath\":\"$2\",\"filters\":[{\"name\":\"Word 文档\",\"extensions\":[\"docx\"]}]}" \
        "http://127.0.0.1:$port/ipc/plugin%3Adialog%7Csave" >"$3.status" &
    pids+=($!)
}
mkdir -p "$tmp/exports"
save_dialog "导出一" "$tmp/exports/起诉状.docx" "$tmp/save1"
saver=$!
wait_for 30 bash -c "[ \"\$('$probe' state '导出一')\" = viewable ]" || fail "the save chooser did not open"
close_until '导出一' test -s "$tmp/save1.status" || fail "the save chooser did not close"
wait "$saver" || true
[ "$(cat "$tmp/save1.status")" = 200 ] && [ "$(cat "$tmp/save1")" = null ] \
    || fail "a dismissed save chooser answered $(cat "$tmp/save1.status") $(cat "$tmp/save1")"
save_dialog "导出二" "$tmp/exports/答辩状.docx" "$tmp/save2"
saver=$!
wait_for 30 bash -c "[ \"\$('$probe' state '导出二')\" = viewable ]" || fail "the save chooser did not open again"
"$probe" key '导出二' Return
wait "$saver" || true
[ "$(cat "$tmp/save2.status")" = 200 ] && [ "$(cat "$tmp/save2")" = "\"$tmp/exports/答辩状.docx\"" ] \
    || fail "the save chooser answered $(cat "$tmp/save2.status") $(cat "$tmp/save2")"

# SIGTERM ends the program even while a save chooser is open.
save_dialog "导出三" "$tmp/exports/代理词.docx" "$tmp/save3"
wait_for 30 bash -c "[ \"\$('$probe' state '导出三')\" = viewable ]" || fail "the save chooser did not open a third time"
kill -TERM "$app"
expect_exit_0 "SIGTERM"
grep -q '\[lifecycle\] shutdown status=started' "$log" || fail "no shutdown line"
grep -q '\[lifecycle\] shutdown status=complete' "$log" || fail "the shutdown did not complete"
[ -e "$info" ] && fail "the loopback runtime file outlived the program"
[ "$(grep -cF "$notice" "$tmp/record")" = 1 ] || fail "the notice came back after a restart"

# ---- third run: no tray host; the build failure is logged and a close ends the program
kill "${pids[1]}"
wait "${pids[1]}" 2>/dev/null || true
start_program "without a tray host"
# The tray is built after the setup's last line, and its failure goes through
# the log's queue: the line follows the setup's end, it does not precede it.
wait_for 30 grep -q '\[tray\] build failed, fallback to exit-on-close error=' "$log" || fail "no tray failure line"
expect_window viewable "the main window is not shown (no tray)"
# The page put the window back where the last run left it.
wait_for 15 geometry_is "100 50 1100 700" || fail "the bounds did not survive a restart: $("$probe" geometry '卷宗台')"
close_main program_ended || fail "close without a tray: the program did not end"
expect_exit_0 "close without a tray"
echo "desktop: ok"
