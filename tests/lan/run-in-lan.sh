#!/usr/bin/env bash
# Runs a command on a private LAN of its own: a network namespace whose
# loopback carries multicast and 10.77.0.1/24, a private D-Bus system bus and
# Debian's avahi-daemon on that loopback, so that mDNS announcement and
# discovery work between instances started inside it. Needs root (CI is).
#
#   tests/lan/run-in-lan.sh <command> [args...]
set -euo pipefail

if [ "${QM_IN_LAN:-}" != "1" ]; then
    # 77: the machine does not let us make the namespaces (the caller skips).
    unshare -n -m true 2>/dev/null || exit 77
    command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null || exit 77
    exec unshare -n -m env QM_IN_LAN=1 "$0" "$@"
fi

work="$(mktemp -d /tmp/qm-lan-XXXXXX)"
cleanup() {
    [ -f "$work/avahi.pid" ] && kill "$(cat "$work/avahi.pid")" 2>/dev/null || true
    [ -f "$work/dbus.pid" ] && kill "$(cat "$work/dbus.pid")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip link set lo multicast on
ip addr add 10.77.0.1/24 dev lo

# The daemons' run folders, private to this mount namespace.
mount --make-rprivate /
mount -t tmpfs tmpfs /run/dbus 2>/dev/null || { mkdir -p /run/dbus && mount -t tmpfs tmpfs /run/dbus; }
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon

dbus-daemon --system --fork --print-pid > "$work/dbus.pid"
for _ in $(seq 50); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done

cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
avahi-daemon --no-drop-root --no-chroot -f "$work/avahi.conf" --daemonize --no-rlimits
for _ in $(seq 50); do [ -f /run/avahi-daemon/pid ] && break; sleep 0.1; done
cp /run/avahi-daemon/pid "$work/avahi.pid" 2>/dev/null || true
for _ in $(seq 50); do [ -S /run/avahi-daemon/socket ] && break; sleep 0.1; done
# The daemon takes registrations once it has probed its host name (state 2).
for _ in $(seq 100); do
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null |
        grep -q 'int32 2' && break
    sleep 0.1
done

"$@"
