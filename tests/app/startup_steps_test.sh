#!/usr/bin/env bash
# Started on an empty data home, the program runs the setup steps in order,
# each between its begin and end line, inside "setup begin" and "setup end".
set -euo pipefail
bin="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/startup_lib.sh"

steps=(ensure_v5_directories consultation_checklist_seeds load_v5_settings bootstrap_v5_database
       reconcile_delegated_runs reconcile_live_runs open_credential_broker reconcile_remote_bridge)

check_lines() {
    local run="$1"
    # The start-up lines without their stamps, up to the end of setup; the
    # knowledge base's check runs on a thread of its own, so its legacy
    # settings line and its automatic set-up line may fall among them.
    # (The one-time knowledge-base migration's own line is counted apart.)
    mapfile -t lines < <(sed -n 's/^\[[^]]*\] \(\[startup\] .*\)$/\1/p' "$log" | grep -v -e 'AI 知识库维护开关一次性迁移完成' -e '旧 settings.json 知识库设置已按 v5 补齐' -e '自动配置本地知识库' | awk -v n="$run" '
        /^\[startup\] QuillMark v/ { seen++ } seen == n { print } seen == n && /setup end/ { exit }')
    local want=("[startup] QuillMark v" "[startup] setup begin" "[startup] variant=Stable app_root=$root")
    local s
    for s in "${steps[@]}"; do
        want+=("[startup] step=$s begin" "[startup] step=$s end elapsed_ms=")
    done
    want+=("[startup] setup end elapsed_ms=")
    [ "${#lines[@]}" = "${#want[@]}" ] || fail "run $run: ${#lines[@]} start-up lines, expected ${#want[@]}:
$(printf '%s\n' "${lines[@]}")"
    local i total=0
    for i in "${!want[@]}"; do
        case "${lines[$i]}" in
            "${want[$i]}"*) ;;
            *) fail "run $run: line $i is \"${lines[$i]}\", expected \"${want[$i]}…\"" ;;
        esac
        if [[ "${lines[$i]}" =~ ^\[startup\]\ step=.*\ end\ elapsed_ms=([0-9]+)$ ]]; then
            total=$((total + BASH_REMATCH[1]))
        fi
    done
    [[ "${lines[-1]}" =~ ^\[startup\]\ setup\ end\ elapsed_ms=([0-9]+)\ ——\ 事件循环即将启动,WebView\ 从这一刻起才会开始绘制$ ]] \
        || fail "run $run: setup end line has the wrong form: ${lines[-1]}"
    [ "${BASH_REMATCH[1]}" -ge "$total" ] || fail "run $run: setup took ${BASH_REMATCH[1]} ms, its steps $total ms"
}

new_home steps
start_until_ready "$bin" "$tmp/first"
check_lines 1
# A second start over the existing data root logs the same sequence.
start_until_ready "$bin" "$tmp/second"
check_lines 2
# The knowledge-base default migrates once, at the first start only.
[ "$(grep -c '\[startup\] AI 知识库维护开关一次性迁移完成 flipped_from_false=false' "$log")" = 1 ] \
    || fail "the knowledge-base migration did not run exactly once: $(grep -c 'AI 知识库维护开关' "$log")"
echo "startup steps: ok"
