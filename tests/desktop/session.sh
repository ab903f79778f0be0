# The shared start of the desktop tests, sourced after the script has taken
# its arguments: a temporary folder removed with every process the test put
# in `pids`, a polling wait, the program's environment on the test's own
# HOME, and `start_xvfb` for our own X server (it calls the script's `fail`).
tmp="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for <seconds> <command...>: polls every 0.1 s.
wait_for() {
    local limit=$(( $1 * 10 )); shift
    for ((i = 0; i < limit; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
unset WAYLAND_DISPLAY HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY http_proxy https_proxy all_proxy no_proxy
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
# WebKit's sandbox cannot start as root (CI runs as root).
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
root="$XDG_DATA_HOME/QuillMark 5/data"
log="$root/logs/quillmark.log"

# Our own X server on a free display number.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
    pids+=($!)
    wait_for 20 test -s "$tmp/display" || fail "Xvfb did not start: $(cat "$tmp/xvfb.err")"
    export DISPLAY=":$(head -n1 "$tmp/display")"
}
