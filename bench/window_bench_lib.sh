# Shared by the window benchmarks (sourced, after `set -euo pipefail` and the
# re-exec under `dbus-run-session`): a temporary home with the program's log
# path, one Xvfb, the proxy and Wayland variables cleared, and `wait_for`.
# Sets tmp, pids, log and DISPLAY; the EXIT trap stops what was started.
tmp="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
# wait_for SECONDS COMMAND...: until the command succeeds, at most SECONDS.
wait_for() {
    local limit=$(( $1 * 20 )); shift
    for ((i = 0; i < limit; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.05
    done
    return 1
}

export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share"
mkdir -p "$HOME"
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY http_proxy https_proxy all_proxy no_proxy WAYLAND_DISPLAY
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
if [ "$(id -u)" = 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
log="$XDG_DATA_HOME/QuillMark 5/data/logs/quillmark.log"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.err" &
pids+=($!)
wait_for 20 test -s "$tmp/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
