#!/usr/bin/env bash
# Runs every module test program as one whole process, its tests shuffled and
# repeated twice, all programs in parallel. CTest starts one process per test,
# which hides tests that only pass on a fresh process; this run finds them.
#
# Usage: scripts/whole-test-programs.sh [build folder]   (default build/release)
# QM_SHUFFLE_SEED=N (1 to 99999) repeats an order (unset: a new seed, printed);
# QM_WHOLE_JOBS=N runs N programs at once (default: one per processor);
# QM_WHOLE_TIMEOUT=S gives up on a program after S seconds (default 1200: a
# hung program is named rather than holding up the whole run);
# QM_WHOLE_LOGS=folder keeps every program's output there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
seed="${QM_SHUFFLE_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}"
jobs="${QM_WHOLE_JOBS:-$(nproc)}"
limit="${QM_WHOLE_TIMEOUT:-1200}"

if [ -n "${QM_WHOLE_LOGS:-}" ]; then
    logs="$QM_WHOLE_LOGS"
    mkdir -p "$logs"
    rm -f "$logs/times" "$logs/failed"
else
    logs="$(mktemp -d)"
    trap 'rm -rf "$logs"' EXIT
fi

# One line per program, as CTest would start its tests: the program, its
# working folder and its environment, tab-separated.
(cd "$build" && ctest -N --show-only=json-v1) | node -e '
    let text = "";
    process.stdin.on("data", (d) => (text += d));
    process.stdin.on("end", () => {
        const seen = new Map();
        for (const t of JSON.parse(text).tests) {
            const cmd = t.command || [];
            if (!cmd.some((a) => a.startsWith("--gtest_filter="))) continue;
            // A test run inside a wrapper script (the LAN namespace) names
            // its program after the script; the program runs whole anyway.
            if (cmd[0].endsWith(".sh")) continue;
            if (seen.has(cmd[0])) continue;
            const prop = (n) => ((t.properties || []).find((p) => p.name === n) || {}).value;
            const env = [].concat(prop("ENVIRONMENT") || []);
            seen.set(cmd[0], [cmd[0], prop("WORKING_DIRECTORY") || ".", ...env].join("\t"));
        }
        process.stdout.write([...seen.values()].sort().join("\n") + "\n");
    });' > "$logs/programs.tsv"

count="$(grep -c . "$logs/programs.tsv" || true)"
if [ "$count" -eq 0 ]; then
    echo "whole-test-programs: no test programs found in $build" >&2
    exit 1
fi

run_one() {
    local line="$1" seed="$2" logs="$3" limit="$4"
    local exe dir
    IFS=$'\t' read -r -a fields <<< "$line"
    exe="${fields[0]}"
    dir="${fields[1]}"
    local name
    name="$(basename "$exe")"
    local start end rc=0
    start="$(date +%s)"
    (cd "$dir" && env "${fields[@]:2}" timeout --kill-after=30 "$limit" "$exe" --gtest_shuffle --gtest_repeat=2 \
        --gtest_random_seed="$seed" --gtest_also_run_disabled_tests) > "$logs/$name.log" 2>&1 || rc=$?
    end="$(date +%s)"
    echo "$((end - start)) $name" >> "$logs/times"
    if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
        echo "whole-test-programs: $name did not end within $limit s" >> "$logs/$name.log"
    fi
    if [ "$rc" -ne 0 ]; then echo "$name" >> "$logs/failed"; fi
    return 0
}
export -f run_one

echo "whole-test-programs: $count programs, shuffled with seed $seed (QM_SHUFFLE_SEED=$seed repeats it)," \
    "repeated twice, $jobs at once"
started="$(date +%s)"
tr '\n' '\0' < "$logs/programs.tsv" |
    xargs -0 -r -P "$jobs" -I{} bash -c 'run_one "$1" "$2" "$3" "$4"' _ {} "$seed" "$logs" "$limit"
elapsed="$(( $(date +%s) - started ))"

echo "whole-test-programs: done in ${elapsed} s; slowest:"
sort -rn "$logs/times" | head -n 5 | sed 's/^\([0-9]*\) \(.*\)/  \2 \1 s/'
if [ -s "$logs/failed" ]; then
    while read -r name; do
        echo
        echo "===== $name failed; its output:"
        cat "$logs/$name.log"
    done < <(sort "$logs/failed")
    echo
    echo "whole-test-programs: failed: $(sort "$logs/failed" | tr '\n' ' ')"
    exit 1
fi
echo "whole-test-programs: all $count programs passed"
