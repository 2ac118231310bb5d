#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite
# through ctest in parallel. Then the asan preset (AddressSanitizer with
# LeakSanitizer and UndefinedBehaviorSanitizer, every report fatal) is built
# without the GUI into build-asan and the suites of every layer below the GUI
# run under it. Last, the libFuzzer targets are built with clang into
# build/fuzz and each runs for a few seconds over its seeds. Exits non-zero on
# any failure. (The GUI suites and the tsan preset are run by hand; see the
# README's sanitizer section.)
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
orvid_install_packages
orvid_build build
status=0
ctest --test-dir build --output-on-failure -j "$(orvid_jobs)" --timeout 900 || status=1

# (No GUI and no benchmarks: only the test executables are built.)
orvid_build build-asan --preset asan -DORVID_BUILD_GUI=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
ctest --test-dir build-asan --output-on-failure -j "$(orvid_jobs)" --timeout 900 || status=1

if [ -n "$(grep -l '^orvid_fuzzer' fuzz/CMakeLists.txt 2>/dev/null)" ]; then
  CC=clang CXX=clang++ orvid_build build/fuzz -DORVID_FUZZ=ON
  ctest --test-dir build/fuzz --output-on-failure -j "$(orvid_jobs)" || status=1
fi
exit $status
