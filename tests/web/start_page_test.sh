#!/usr/bin/env bash
# Starts the real program headless with its loopback server on a private
# data home, drives its pages in headless Chromium with a test script (the
# start page's by default), then stops the program with SIGTERM and checks
# that it ends cleanly and removes its runtime file.
#   start_page_test.sh <quillmark executable> [<test script .mjs>]
# The script gets the runtime file and the data folder as arguments and a
# private scratch folder in QM_WORK.
set -euo pipefail

program="$1"
script="${2:-start_page_test.mjs}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

name=start_page_test
# shellcheck source=program_under_test.sh
source "$here/program_under_test.sh"
if [ -n "${QM_PAGE_TEST_XVFB:-}" ]; then start_virtual_display; fi
start_program

mode="$(stat -c %a "$info")"
if [ "$mode" != "600" ]; then
    echo "start_page_test: $info has mode $mode, expected 600" >&2
    exit 1
fi

status=0
QM_WORK="$work/scratch" node "$here/$script" "$info" "$data_root" || status=$?

kill -TERM "$pid"
exit_code=0
wait "$pid" || exit_code=$?
pid=""
if [ "$exit_code" -ne 0 ]; then
    echo "start_page_test: the program ended with $exit_code after SIGTERM" >&2
    cat "$work/stderr.log" >&2
    status=1
fi
# Nothing the program started outlives it.
check_nothing_left || status=1
if [ -e "$info" ]; then
    echo "start_page_test: $info is still there after the program ended" >&2
    status=1
fi
exit "$status"
