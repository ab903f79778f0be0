#!/usr/bin/env bash
# Builds the debug preset (AddressSanitizer, LeakSanitizer and UBSan) and runs
# every module's tests under it; any report fails the run. CI runs the release
# tests only; run this before an issue is resolved.
#   QM_JOBS=N   parallel build and test jobs (default: the number of cores)
#   extra arguments are passed to ctest (e.g. -R '^Pool')
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QM_JOBS:-$(nproc)}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

cmake --preset debug
cmake --build --preset debug -j "$jobs"

supp="$root/scripts/sanitizers"
# A report ends the test process at once, so the test fails where it happened.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_odr_violation=2"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

# The module tests; the whole-program scripts (a WebKitGTK window, headless
# Chromium, kill bursts with their own timing) stay with the release run.
ctest --preset debug -j "$jobs" -E '^(quillmark_|module_layering)' "$@"
echo "check-sanitizers: every module's tests ran clean under AddressSanitizer and UBSan"
