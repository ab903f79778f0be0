#!/usr/bin/env bash
# A refused start-up shows the failure dialog (on standard error without a
# display) with the hint for its cause, names the data folder and the log
# file, and exits 1: a database held by another process, a migration whose
# applied checksum changed, a database or credential store that is not
# SQLite, an instance lock that cannot be taken, and (as an unprivileged
# user) a data folder the user cannot reach.
set -euo pipefail
bin="$1"
tool="$2"
tmp="$(mktemp -d)"
holder=""
cleanup() {
    if [ -n "$holder" ]; then
        exec 3>&- || true
        wait "$holder" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/startup_lib.sh"
# The instance lock goes to the runtime folder only where the case says so.
unset XDG_RUNTIME_DIR

# run_refused <prefix> [command prefix...]: runs the program once.
run_refused() {
    local prefix="$1"
    shift
    local rc=0
    timeout 60 "$@" "$bin" </dev/null >"$prefix.out" 2>"$prefix.err" || rc=$?
    echo "$rc" >"$prefix.rc"
}

# --- another process holds the write lock of quillmark.db
new_home locked
start_until_ready "$bin" "$tmp/locked-first"
mkfifo "$tmp/hold-in"
"$tool" hold "$db" <"$tmp/hold-in" >"$tmp/hold-out" 2>"$tmp/hold-err" &
holder=$!
exec 3>"$tmp/hold-in"
wait_for 20 grep -q locked "$tmp/hold-out" || fail "the lock holder did not start: $(cat "$tmp/hold-err")"
# The refusal comes once the 30 s busy wait has run out.
run_refused "$tmp/locked"
expect_refusal "$tmp/locked" "错误原文:" "初始化 v5 数据库失败: " "database is locked" "原因:数据库被占用。"
expect_folder_block "$tmp/locked"
grep -q "\[fatal\] 启动失败: 初始化 v5 数据库失败: " "$log" || fail "no [fatal] line in the log"
grep -q "^==== QuillMark v.* panic @ " "$root/logs/crash.log" || fail "no crash record"
exec 3>&-
wait "$holder" || fail "the lock holder failed"
holder=""
# Once the other process has gone, the program starts again.
start_until_ready "$bin" "$tmp/locked-after"

# --- the checksum of an applied migration no longer matches this build
new_home checksum
start_until_ready "$bin" "$tmp/checksum-first"
"$tool" exec "$db" "UPDATE _schema_migrations SET checksum = randomblob(48) WHERE version = 3"
run_refused "$tmp/checksum"
expect_refusal "$tmp/checksum" "migration 3 was previously applied but has been modified" \
    "原因:本机数据库里记录的版本和这一版程序对不上。" "quillmark.db"
expect_folder_block "$tmp/checksum"

# --- a business database or credential store that is not SQLite: refused at
# once (no 30 s of retries) with the driver's text and the matching hint
for which in database store; do
    new_home "notadb-$which"
    start_until_ready "$bin" "$tmp/notadb-$which-first"
    if [ "$which" = database ]; then target="$db"; else target="$root/v5/credentials/credential-store.sqlite"; fi
    rm -f "$target-wal" "$target-shm"
    head -c 8192 /dev/zero | tr '\0' 'x' >"$target"
    started=$SECONDS
    run_refused "$tmp/notadb-$which"
    [ $((SECONDS - started)) -lt 20 ] || fail "$which: the refusal took $((SECONDS - started)) s"
    expect_refusal "$tmp/notadb-$which" "(code: 26) file is not a database" "原因:数据目录里叫 quillmark.db"
    if grep -q "pool timed out" "$tmp/notadb-$which.err"; then fail "$which: reported as a pool timeout"; fi
done

# --- the instance lock is taken in the runtime folder when there is one,
# under the data root's identity, and nothing is left in the data root
new_home runtime-lock
mkdir -m 700 "$tmp/runtime-lock/run"
XDG_RUNTIME_DIR="$tmp/runtime-lock/run" start_until_ready "$bin" "$tmp/runtime-lock-first"
compgen -G "$tmp/runtime-lock/run/quillmark-linux-*.instance.lock" >/dev/null ||
    fail "no instance lock in the runtime folder: $(ls -A "$tmp/runtime-lock/run")"
[ ! -e "$root/quillmark.instance.lock" ] || fail "an instance lock in the data root beside the runtime folder's"

# --- an instance lock that cannot be taken refuses the start (two instances
# would otherwise share the data folder): a folder or a dangling link in its
# place
for what in folder link; do
    new_home "lock-$what"
    start_until_ready "$bin" "$tmp/lock-$what-first"
    rm -f "$root/quillmark.instance.lock"
    if [ "$what" = folder ]; then
        mkdir "$root/quillmark.instance.lock"
        reason="(os error 21)"
    else
        ln -s "$tmp/lock-$what/nowhere" "$root/quillmark.instance.lock"
        reason="(os error 40)"
    fi
    ends="$(setup_ends)"
    run_refused "$tmp/lock-$what"
    expect_refusal "$tmp/lock-$what" "打开实例锁失败" "$root/quillmark.instance.lock" "$reason"
    expect_folder_block "$tmp/lock-$what"
    [ ! -e "$tmp/lock-$what/nowhere" ] || fail "a lock file was created through the link"
    [ "$(setup_ends)" = "$ends" ] || fail "lock-$what: setup ran without the lock"
done

# --- a data folder the user cannot reach (permissions hold only for a user
# other than root, so the program runs as nobody)
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    new_home denied
    start_until_ready "$bin" "$tmp/denied-first"
    # nobody may walk to the data home, but the data root is root's, 0700.
    chmod 755 "$tmp" "$tmp/denied" "$HOME" "$HOME/.local" "$XDG_DATA_HOME" "$XDG_DATA_HOME/QuillMark 5"
    cp "$bin" "$tmp/quillmark-copy"
    chmod 755 "$tmp/quillmark-copy"
    bin="$tmp/quillmark-copy"
    run_refused "$tmp/denied" setpriv --reuid=65534 --regid=65534 --clear-groups
    # The instance lock in the data root is the first thing refused.
    expect_refusal "$tmp/denied" "打开实例锁失败" "quillmark.instance.lock" "Permission denied (os error 13)" \
        "原因:系统拒绝本程序读写自己的数据目录(权限不足)。"
    expect_folder_block "$tmp/denied"
else
    echo "skipped the unreachable data folder (needs root to run as nobody)"
fi
echo "startup refusals: ok"
