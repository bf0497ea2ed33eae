#!/usr/bin/env bash
# Races 8 processes for one stale lock, 500 rounds in a row (the test suite
# runs 200). Usage: tests/tools/lock/lock_race_stress.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
build=${1:-build}
rounds=${2:-500}
NOLT_LOCK_RACE_ROUNDS=$rounds "$build/test_tools_lock" --gtest_filter='LockTest.StaleLockRaceHasOneWinner'
