#!/usr/bin/env bash
# Stress runs of the stale-lock takeover, beyond what the test suite does:
#  1. the suite's race (8 processes claim one stale lock at once) for ROUNDS
#     rounds in a row (the suite runs 200);
#  2. TOOL_ROUNDS rounds of 8 whole runs of the tool started at once against
#     a repository whose lock names a dead process, forward and reverse in
#     turn: exactly one run of each round may succeed, none may meet another
#     run inside the repository, and no lock may stay behind.
# Usage: tests/tools/lock/lock_race_stress.sh [BUILD_DIR] [ROUNDS] [TOOL_ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-500}
tool_rounds=${3:-100}
NOLT_LOCK_RACE_ROUNDS=$rounds "$build/test_tools_lock" --gtest_filter='LockTest.StaleLockRaceHasOneWinner'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/nolt-mkrepo" -dir "$work/repo" -blocks 200 >/dev/null
for ((r = 0; r < tool_rounds; r++)); do
  sh -c 'exit 0' & dead=$!
  wait "$dead"
  printf '{"OwnerPID":%d}\n' "$dead" >"$work/repo/repo.lock"
  flag=""
  ((r % 2 == 1)) && flag=-revert
  pids=()
  for i in 0 1 2 3 4 5 6 7; do
    "$build/nolt-11-to-12" $flag -path "$work/repo" >"$work/out.$i" 2>&1 &
    pids+=($!)
  done
  ok=0
  for i in 0 1 2 3 4 5 6 7; do
    if wait "${pids[$i]}"; then ok=$((ok + 1)); fi
  done
  if [ "$ok" -ne 1 ] || grep -q "Resource temporarily unavailable" "$work"/out.*; then
    echo "round $r: $ok runs succeeded" >&2
    grep -h "error" "$work"/out.* >&2 || true
    exit 1
  fi
  if [ -e "$work/repo/repo.lock" ]; then
    echo "round $r: repo.lock left behind" >&2
    exit 1
  fi
done
echo "$tool_rounds rounds of 8 runs against a stale lock: one winner each"
