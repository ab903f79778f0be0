#!/usr/bin/env bash
# After an orderly stop the main database file alone holds what was saved
# (nothing is left only in its WAL), and a main file taken away from its WAL
# refuses the start with the hint instead of starting an empty database.
# The temporary files of a killed write are swept at the next start.
set -euo pipefail
bin="$1"
tool="$2"
tmp="$(mktemp -d)"
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"
. "$(dirname "$0")/loopback_lib.sh"

count_drafts() { "$tool" query "$1" "SELECT count(*) FROM contract_drafts"; }

new_home wal
start_serving "$bin" "$tmp/first"
for n in 1 2 3; do save_draft "草案$n"; done
stop_orderly
pid=""
# A copy of quillmark.db alone (as a backup tool or a move would take it).
mkdir "$tmp/copy"
cp "$db" "$tmp/copy/quillmark.db"
[ "$(count_drafts "$tmp/copy/quillmark.db")" = 3 ] || fail "the main file alone lacks the drafts"
if [ -s "$db-wal" ]; then fail "the WAL still holds $(stat -c %s "$db-wal") bytes after the stop"; fi
grep -q "\[lifecycle\] databases closed" "$log" || fail "no closing line in the log"
for f in "$db" "$db-wal" "$db-shm"; do
    if [ -e "$f" ]; then [ "$(stat -c %a "$f")" = 600 ] || fail "$f has mode $(stat -c %a "$f")"; fi
done

# A draft saved and then the process killed: it lives only in the WAL.
start_serving "$bin" "$tmp/second"
save_draft "草案4"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
[ -s "$db-wal" ] || fail "no WAL after the kill"
mv "$db" "$tmp/moved.db"
rc=0
timeout 60 "$bin" </dev/null >"$tmp/refused.out" 2>"$tmp/refused.err" || rc=$?
echo "$rc" >"$tmp/refused.rc"
expect_refusal "$tmp/refused" "quillmark.db 缺失或为空,但 quillmark.db-wal 里还有数据(目录:$root/v5)" \
    "quillmark.db、quillmark.db-wal、quillmark.db-shm" "只移动其中一个会丢数据"
expect_folder_block "$tmp/refused"
[ ! -e "$db" ] || fail "a database was created over the WAL"
[ -s "$db-wal" ] || fail "the WAL was touched"

# An emptied main file is refused the same way.
: >"$db"
rc=0
timeout 60 "$bin" </dev/null >"$tmp/emptied.out" 2>"$tmp/emptied.err" || rc=$?
echo "$rc" >"$tmp/emptied.rc"
expect_refusal "$tmp/emptied" "quillmark.db 缺失或为空" "只移动其中一个会丢数据"
[ ! -s "$db" ] || fail "the emptied main file was written"

# Put back together, nothing is lost.
mv "$tmp/moved.db" "$db"
start_serving "$bin" "$tmp/third"
stop_orderly
pid=""
[ "$(count_drafts "$db")" = 4 ] || fail "drafts lost after the files were put back"

# What a kill in the middle of an atomic write leaves (here planted) goes at
# the next start; the settings themselves stay.
left=("$root/.settings.json.tmp-0123456789abcdef" "$root/v5/.settings.json.tmp-fedcba9876543210"
      "$root/v5/runtime/.loopback-ipc.json.tmp-00112233445566aa")
for f in "${left[@]}"; do printf '{"half' >"$f"; done
printf 'x' >"$root/v5/.settings.json.tmp-not-ours"
start_serving "$bin" "$tmp/fourth"
for f in "${left[@]}"; do [ ! -e "$f" ] || fail "leftover $f was not swept"; done
[ -e "$root/v5/.settings.json.tmp-not-ours" ] || fail "a name that is not the writer's was removed"
[ -s "$root/v5/settings.json" ] || fail "settings.json went"
stop_orderly
pid=""
echo "wal shutdown: ok"
