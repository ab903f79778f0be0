# Shared by the start-up tests: a fresh home per case, the program started
# without a display, and waits bounded by a deadline instead of fixed sleeps.

fail() { echo "FAIL: $*" >&2; exit 1; }

# new_home <name>: a fresh HOME and data home under $tmp; sets root and db.
new_home() {
    export HOME="$tmp/$1/home" XDG_DATA_HOME="$tmp/$1/home/.local/share"
    mkdir -p "$XDG_DATA_HOME"
    root="$XDG_DATA_HOME/QuillMark 5/data"
    db="$root/v5/quillmark.db"
    log="$root/logs/quillmark.log"
}

unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY http_proxy https_proxy all_proxy no_proxy

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.05
    done
}

# start_until_ready <bin> <out prefix>: runs the program until its setup
# has ended (it may go on serving commands; it is then stopped).
setup_ends() {
    if [ -f "$log" ]; then grep -c "\[startup\] setup end elapsed_ms=" "$log" || true; else echo 0; fi
}
more_setup_ends() { [ "$(setup_ends)" -gt "$1" ]; }
start_until_ready() {
    local before
    before="$(setup_ends)"
    "$1" </dev/null >"$2.out" 2>"$2.err" &
    local pid=$!
    if ! wait_for 60 more_setup_ends "$before"; then
        kill "$pid" 2>/dev/null
        fail "setup did not end: $(cat "$2.err")"
    fi
    if kill -0 "$pid" 2>/dev/null; then
        kill "$pid" 2>/dev/null
    fi
    local rc=0
    wait "$pid" || rc=$?
    # 0 when the program ends by itself after setup; 143 when it was serving.
    [ "$rc" = 0 ] || [ "$rc" = 143 ] || fail "program ended with $rc: $(cat "$2.err")"
}

# expect_refusal <prefix> <needle>...: the program ran (output in
# <prefix>.err, exit code in <prefix>.rc) and refused with code 1 and a
# failure text holding every needle.
expect_refusal() {
    local prefix="$1"
    shift
    [ "$(cat "$prefix.rc")" = 1 ] || fail "$prefix: exit code $(cat "$prefix.rc"), expected 1: $(cat "$prefix.err")"
    grep -q "卷宗台 · 启动失败" "$prefix.err" || fail "$prefix: no failure dialog: $(cat "$prefix.err")"
    local needle
    for needle in "$@"; do
        grep -qF -- "$needle" "$prefix.err" || fail "$prefix: failure text lacks \"$needle\": $(cat "$prefix.err")"
    done
}

# The dialog's block naming the data folder and the log file.
folder_block() {
    printf '数据目录:\n%s\n\n完整日志:\n%s/logs/quillmark.log\n' "$root" "$root"
}

# expect_folder_block <prefix>
expect_folder_block() {
    local want text
    want="$(folder_block)"
    text="$(cat "$1.err")"
    [[ "$text" == *"$want"* ]] || fail "$1: no data folder block: $text"
}
