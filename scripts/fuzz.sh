#!/usr/bin/env bash
# Longer fuzzing than ./test.sh's 5 s a target: builds the libFuzzer targets
# with clang into build/fuzz (as ./test.sh does) and runs each for SECONDS
# (default 60), N at a time, on a scratch copy of its seeds in
# build/fuzz/fuzz-run/<target>/corpus, so fuzz/corpus changes only when a
# reproducer is copied there on purpose. Stops at the first crash, leak,
# time-out or memory blow-up: the running targets are ended, the target and
# the reproducer's path (kept in build/fuzz/fuzz-run/<target>/findings) are
# printed, and the exit status is 1.
#
# Usage: scripts/fuzz.sh [-j N] [SECONDS] [TARGET...]
#   -j N     targets at once (default: half the cores; use -j 2 on a machine
#            shared with other builds)
#   TARGET   only these targets (default: every target of fuzz/CMakeLists.txt)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( $(nproc 2>/dev/null || echo 2) / 2 ))
seconds=60
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *[!0-9]*) targets+=("$1"); shift ;;
    *) seconds=$1; shift ;;
  esac
done
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
all=$(sed -n 's/^orvid_fuzzer(\([a-z0-9_]*\).*/\1/p' fuzz/CMakeLists.txt)
if [ ${#targets[@]} -eq 0 ]; then
  read -r -a targets <<<"$(echo $all)"
else
  for t in "${targets[@]}"; do
    grep -qx "$t" <<<"$all" || { echo "fuzz.sh: no fuzz target named $t" >&2; exit 2; }
  done
fi

source scripts/setup.sh
CC=clang CXX=clang++ orvid_build build/fuzz -DORVID_FUZZ=ON

run=$PWD/build/fuzz/fuzz-run
declare -A running=()  # pid -> target

stop_all() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${!running[@]}"; do wait "$pid" 2>/dev/null || true; done
  running=()
}
trap 'stop_all; exit 130' INT TERM

start() {
  local t=$1 dir=$run/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  if [ -d "fuzz/corpus/$t" ]; then cp -R "fuzz/corpus/$t/." "$dir/corpus/"; fi
  build/fuzz/fuzz/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 &
  running[$!]=$t
}

# Looks at a finished target; exits with the report at a finding.
check() {
  local t=$1 rc=$2 dir=$run/$1 found
  found=$(find "$dir/findings" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | head -n 1)
  if [ -n "$found" ] || [ "$rc" -ne 0 ]; then
    stop_all
    tail -n 40 "$dir/log"
    echo
    echo "fuzz.sh: $t failed (exit $rc)"
    echo "log: $dir/log"
    if [ -n "$found" ]; then
      echo "reproducer: $found"
      echo "Fix it, then keep the reproducer as a seed: cp '$found' fuzz/corpus/$t/"
    fi
    exit 1
  fi
  echo "$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || echo '?') runs," \
    "$(grep -c . <(ls "$dir/corpus")) inputs"
}

echo "Fuzzing ${#targets[@]} target(s) for ${seconds} s each, $jobs at a time (in $run)"
next=0
while [ $next -lt ${#targets[@]} ] || [ ${#running[@]} -gt 0 ]; do
  while [ $next -lt ${#targets[@]} ] && [ ${#running[@]} -lt "$jobs" ]; do
    start "${targets[$next]}"
    next=$((next + 1))
  done
  rc=0
  wait -n -p done_pid "${!running[@]}" || rc=$?
  t=${running[$done_pid]}
  unset "running[$done_pid]"
  check "$t" "$rc"
done
echo "fuzz.sh: no findings"
