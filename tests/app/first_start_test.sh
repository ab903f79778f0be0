#!/usr/bin/env bash
# The program, started on an empty data home, prepares its data root and
# business database, logs its first line and exits cleanly.
set -euo pipefail
bin="$1"
probe="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share"
mkdir -p "$HOME"
unset HTTP_PROXY HTTPS_PROXY ALL_PROXY NO_PROXY http_proxy https_proxy all_proxy no_proxy

fail() { echo "FAIL: $*" >&2; exit 1; }

"$bin" </dev/null >"$tmp/out" 2>"$tmp/err" || fail "exit code $? ($(cat "$tmp/err"))"

root="$XDG_DATA_HOME/QuillMark 5/data"
for d in v5 v5/source-views v5/artifacts v5/indexes v5/runtime v5/diagnostics v5/notes \
         v5/hotwords v5/updates v5/web-recheck v5/credentials v5/skill-revisions \
         v5/skill-quarantine v5/channels logs; do
    [ -d "$root/$d" ] || fail "missing folder $d"
done
db="$root/v5/quillmark.db"
[ -f "$db" ] || fail "missing quillmark.db"
# Bytes 18 and 19 of the header are 2 when the file is in WAL mode.
wal="$(od -An -tu1 -j18 -N2 "$db" | tr -s ' ')"
[ "$wal" = " 2 2" ] || fail "quillmark.db is not in WAL mode (header bytes:$wal)"
log="$root/logs/quillmark.log"
[ -s "$log" ] || fail "quillmark.log is empty or missing"
head -n1 "$log" | grep -Eq '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[startup\] QuillMark v[0-9.]+ 启动$' \
    || fail "first log line has the wrong form: $(head -n1 "$log")"
mode="$(stat -c %a "$root")"
[ "$mode" = "700" ] || fail "data root mode is $mode, expected 700"
ledger="$("$probe" "$db")" || fail "cannot read the migration ledger"
[ "$ledger" = "238 218 1 1" ] || fail "ledger and identity after the first start: $ledger (expected 238 218 1 1)"

# A second start finds everything in place and applies nothing.
"$bin" </dev/null >"$tmp/out2" 2>"$tmp/err2" || fail "second start: exit code $? ($(cat "$tmp/err2"))"
[ "$("$probe" "$db")" = "238 218 1 1" ] || fail "ledger or identity changed on the second start"
grep -q "step=bootstrap_v5_database end" "$log" || fail "no bootstrap end line"
echo "first start: ok"
