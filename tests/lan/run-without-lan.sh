#!/usr/bin/env bash
# Runs a command on a computer with no LAN address: a network namespace of
# its own with only the loopback up. Needs root (CI is).
#
#   tests/lan/run-without-lan.sh <command> [args...]
set -euo pipefail

if [ "${QM_WITHOUT_LAN:-}" != "1" ]; then
    # 77: the machine does not let us make the namespace (the caller skips).
    unshare -n true 2>/dev/null || exit 77
    exec unshare -n env QM_WITHOUT_LAN=1 "$0" "$@"
fi
ip link set lo up
"$@"
