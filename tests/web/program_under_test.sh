# Sourced by the page test drivers: the real program, headless with its
# loopback server on a private data home, and everything needed to stop it
# and whatever it started. The driver sets `name` (for messages) and `here`
# before sourcing; afterwards it has `work`, `data_root`, `info`, `pid`, the
# functions `fail`, `marked`, `start_program`, and `extra_pids`, the other
# processes the cleanup kills.

if [ ! -d "$here/node_modules/playwright-core" ]; then
    echo "$name: playwright-core is missing; run scripts/install-deps.sh" >&2
    exit 1
fi

work="$(mktemp -d)"
pid=""
extra_pids=()
# The processes that carry this run's mark: the program and whatever it
# started (its recognition box, its agent runtimes).
marked() {
    local e p
    for e in /proc/[0-9]*/environ; do
        p="${e#/proc/}"; p="${p%/environ}"
        if grep -zqxF "QM_PAGE_TEST_RUN=$work" "$e" 2>/dev/null; then echo "$p"; fi
    done
}
cleanup() {
    for p in "$pid" "${extra_pids[@]}"; do
        if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
    done
    for p in $(marked); do kill -KILL "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "$name: $*" >&2
    exit 1
}

export HOME="$work/home"
export XDG_DATA_HOME="$HOME/.local/share"
mkdir -p "$XDG_DATA_HOME" "$work/scratch"
unset DISPLAY WAYLAND_DISPLAY http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

data_root="$XDG_DATA_HOME/QuillMark 5/data"
info="$data_root/v5/runtime/loopback-ipc.json"

# A virtual display for the program (QM_PAGE_TEST_XVFB set): what it shows
# in a window of its own, such as the browser a site's verification needs.
start_virtual_display() {
    command -v Xvfb >/dev/null || fail "Xvfb is missing"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
    extra_pids+=($!)
    for _ in $(seq 1 200); do
        [ -s "$work/display" ] && break
        sleep 0.1
    done
    [ -s "$work/display" ] || fail "Xvfb gave no display: $(cat "$work/xvfb.log")"
    DISPLAY=":$(head -n 1 "$work/display")"
    export DISPLAY
}

# The desktop's opener answers "no handler" (exit 3), as on a machine
# without a file manager: the program falls back to xdg-open where GIO has
# none, and a real one here would open a folder in a browser.
mkdir -p "$work/opener"
printf '#!/bin/sh\nexit 3\n' >"$work/opener/xdg-open"
chmod +x "$work/opener/xdg-open"
export PATH="$work/opener:$PATH"

# The recognition box the program starts beside it gets a loopback port of
# its own, never the shared 127.0.0.1:8893: the tests then pass while the
# lawyer's own program (or another test) holds that one.
QUILLMARK_OCR_BOX_PORT="$(node -e "const s = require('net').createServer(); s.listen(0, '127.0.0.1', () => { console.log(s.address().port); s.close(); });")"
[ -n "$QUILLMARK_OCR_BOX_PORT" ] || fail "no free port for the recognition box"
export QUILLMARK_OCR_BOX_PORT

# A test that takes the read permission of a folder away
# (QM_PAGE_TEST_WITHOUT_PERMISSION_OVERRIDE set) has the program run without
# root's override of file permissions, so that as root too the folder is
# one the program cannot read. The program keeps its uid and owns its files.
launcher=()
if [ -n "${QM_PAGE_TEST_WITHOUT_PERMISSION_OVERRIDE:-}" ] && [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    launcher=(setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search --)
fi

# Starts the program and waits until it listens (the database bootstrap
# takes a few seconds).
start_program() {
    QM_PAGE_TEST_RUN="$work" "${launcher[@]}" "$program" --loopback-ipc >"$work/stdout.log" 2>"$work/stderr.log" &
    pid=$!
    for _ in $(seq 1 600); do
        [ -s "$info" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the program ended before it listened: $(cat "$work/stderr.log")"
        sleep 0.1
    done
    [ -s "$info" ] || fail "no $info after 60 s: $(cat "$work/stderr.log")"
}

# Fails if anything the program started outlives it.
check_nothing_left() {
    local left p
    # A process already on its way out (a converter's helper, a child the
    # program has just reaped) gets five seconds to finish leaving.
    for _ in $(seq 1 50); do
        left="$(marked)"
        [ -z "$left" ] && return 0
        sleep 0.1
    done
    for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline" >&2 2>/dev/null; echo >&2; done
    echo "$name: processes the program started are still running after it ended" >&2
    return 1
}
