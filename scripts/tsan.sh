#!/usr/bin/env bash
# Builds runtime_tests with ThreadSanitizer and runs the stress tests (on demand):
# scripts/tsan.sh [gtest filter, default Stress.*]
# FRAMLET_TSAN_DIR names the build directory (build-tsan); CMAKE_BUILD_PARALLEL_LEVEL
# limits the build's jobs. scripts/tsan.supp holds what ThreadSanitizer reports
# falsely; TSAN_OPTIONS given by the caller come first.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-Stress.*}
dir=${FRAMLET_TSAN_DIR:-build-tsan}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMLET_TSAN=ON >/dev/null
cmake --build "$dir" --target runtime_tests
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
exec "$dir"/tests/runtime_tests --gtest_filter="$filter"
