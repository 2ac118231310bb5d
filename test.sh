#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the test suite through
# ctest in parallel, each test in a process of its own. Then the asan preset
# (AddressSanitizer with LeakSanitizer and UndefinedBehaviorSanitizer, every
# report fatal) is built with the GUI but without the benchmarks into
# build-asan, and there every test program runs in one process (the ctest
# entries labelled "whole"; the longest programs in a few shards, the
# scenarios after the entry labelled "seed", which makes their encoder cache): each test
# runs once under the sanitizers, windows included, and a test that leaves
# process-wide state behind fails a later one. Last, the libFuzzer targets are
# built with clang into build/fuzz and each runs for a few seconds over its
# seeds. Exits non-zero on any failure. (The tsan preset and the slow encoder
# tests are run by hand; see the README's sanitizer section.)
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
orvid_install_packages
orvid_build build
status=0
ctest --test-dir build --output-on-failure -j "$(orvid_jobs)" --timeout 900 -LE whole || status=1

# (No benchmarks: the program, its helpers and the test executables.)
orvid_build build-asan --preset asan -DORVID_BUILD_GUI=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
ctest --test-dir build-asan --output-on-failure -j "$(orvid_jobs)" -L 'whole|seed' || status=1

if [ -n "$(grep -l '^orvid_fuzzer' fuzz/CMakeLists.txt 2>/dev/null)" ]; then
  CC=clang CXX=clang++ orvid_build build/fuzz -DORVID_FUZZ=ON
  ctest --test-dir build/fuzz --output-on-failure -j "$(orvid_jobs)" || status=1
fi
exit $status
