#!/usr/bin/env bash
# Builds the debug preset (AddressSanitizer, LeakSanitizer and UBSan) and runs
# every module's tests under it; any report fails the run. CI runs the release
# tests only; run this before an issue is resolved.
#   QM_JOBS=N   parallel build and test jobs (default: the number of cores)
#   QM_SAN_BATCH=N
#               build and run the module test programs N at a time and delete
#               each batch's programs after its run: the whole debug tree
#               needs about 50 GB, a batch of 10 about 20 GB in all
#   QM_SAN_MODULES="a b ..."
#               with QM_SAN_BATCH: only the test programs of these modules
#               (folder names, e.g. "home_board law_db"), for a change that
#               touches a few of them; the run then says so instead of
#               claiming every module
#   extra arguments are passed to ctest (e.g. -R '^Pool')
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${QM_JOBS:-$(nproc)}"
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true

supp="$root/scripts/sanitizers"
# A report ends the test process at once, so the test fails where it happened.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_odr_violation=2"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
# The whole-program scripts (a WebKitGTK window, headless Chromium, kill
# bursts with their own timing) stay with the release run.
skip='^(quillmark_|module_layering)'

cmake --preset debug
build="$root/build/debug"

if [[ -z "${QM_SAN_BATCH:-}" ]]; then
  cmake --build --preset debug -j "$jobs"
  ctest --preset debug -j "$jobs" -E "$skip" "$@"
  echo "check-sanitizers: every module's tests ran clean under AddressSanitizer and UBSan"
  exit 0
fi

# Batches: first the programs the tests start (fakes, services, tools), then
# the test programs a batch at a time, each run from its own directory.
executables() { (cd "$build" && ninja -t targets all | grep -E ': CXX_EXECUTABLE_LINKER' | cut -d: -f1); }
mapfile -t tools < <(executables | grep -v '_test$' | grep -Ev '^(bench|tests/web|tests/layering)/')
mapfile -t tests < <(executables | grep '_test$' | grep -v '^bench/')
if [[ -n "${QM_SAN_MODULES:-}" ]]; then
  chosen=()
  for e in "${tests[@]}"; do
    for m in $QM_SAN_MODULES; do [[ "$(basename "$(dirname "$e")")" == "$m" ]] && chosen+=("$e"); done
  done
  tests=("${chosen[@]}")
  echo "check-sanitizers: only the modules $QM_SAN_MODULES (${#tests[@]} test programs)"
fi
names() { for e in "$@"; do basename "$e"; done; }
cmake --build --preset debug -j "$jobs" --target $(names "${tools[@]}")
failed=0
for ((i = 0; i < ${#tests[@]}; i += QM_SAN_BATCH)); do
  batch=("${tests[@]:i:QM_SAN_BATCH}")
  cmake --build --preset debug -j "$jobs" --target $(names "${batch[@]}")
  # A directory with programs in two batches runs in both; the programs of
  # the other batch show as not built there and are not counted.
  for dir in $(for e in "${batch[@]}"; do dirname "$e"; done | sort -u); do
    log="$build/san-$(echo "$dir" | tr / _).log"
    if ! ctest --test-dir "$build/$dir" -j "$jobs" --timeout 1800 --output-on-failure -E "$skip" "$@" >"$log" 2>&1; then
      if grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run' "$log" | grep -qv '_NOT_BUILT'; then
        echo "check-sanitizers: $dir failed (its log: $log)"
        grep -E '\*\*\*(Failed|Exception|Timeout)|Not Run' "$log" | grep -v '_NOT_BUILT' || true
        failed=1
      fi
    fi
    # A program whose tests could not even be listed ran none: that is no
    # clean run.
    if ! grep -qE 'tests passed' "$log"; then
      echo "check-sanitizers: $dir ran no tests (its log: $log)"
      grep -E 'Error|error' "$log" | head -5 || true
      failed=1
    fi
    echo "check-sanitizers: $dir $(grep -E 'tests passed' "$log" | tail -1)"
  done
  for e in "${batch[@]}"; do rm -f "$build/$e"; done
done
[[ $failed == 0 ]] || exit 1
if [[ -n "${QM_SAN_MODULES:-}" ]]; then
  echo "check-sanitizers: the tests of $QM_SAN_MODULES ran clean under AddressSanitizer and UBSan"
else
  echo "check-sanitizers: every module's tests ran clean under AddressSanitizer and UBSan"
fi
