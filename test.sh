#!/usr/bin/env bash
# Installs what is missing, builds into build/ and runs the whole test suite
# through ctest in parallel. Also builds the libFuzzer targets with clang into
# build/fuzz and runs each for a few seconds. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
orvid_install_packages
orvid_build build
status=0
ctest --test-dir build --output-on-failure -j "$(orvid_jobs)" --timeout 900 || status=1
if [ -n "$(grep -l '^orvid_fuzzer' fuzz/CMakeLists.txt 2>/dev/null)" ]; then
  CC=clang CXX=clang++ orvid_build build/fuzz -DORVID_FUZZ=ON
  ctest --test-dir build/fuzz --output-on-failure -j "$(orvid_jobs)" || status=1
fi
exit $status
