#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Clones in other folders share the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
# The module test programs are linked without debug information, so that a
# whole build fits beside the tests' data on a small disk.
cmake --preset release -DQM_TESTS_WITHOUT_DEBUG_INFO=ON
cmake --build --preset release -j "$(nproc)"
# The test and benchmark programs' debug information is not needed to run
# them and takes about half of the build's disk; the tests then have room
# for their data. (Our agent runtime keeps its bytes: its digest is recorded.)
find build/release -type f -perm -u+x \( -name '*_test' -o -name 'qm_*' -o -name 'quillmark*' \) -size +20M \
  -exec strip --strip-debug {} +
ctest --preset release -j "$(nproc)" --output-on-failure
# CTest starts one process per test; each module test program runs once more
# as one whole process, its tests shuffled and repeated, so that a test that
# passes only on a fresh process is found.
bash scripts/whole-test-programs.sh
# How much of the program's command table exists so far.
ctest --preset release -R '^CommandRegistry\.' --verbose | grep -F '[catalogue]' | sed 's/^[0-9]*: //'
