#!/usr/bin/env bash
# Builds runtime_tests with ThreadSanitizer and runs the stress tests (on demand):
# scripts/tsan.sh [gtest filter, default Stress.*]
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-Stress.*}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFRAMLET_TSAN=ON >/dev/null
cmake --build build-tsan --target runtime_tests
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
exec build-tsan/tests/runtime_tests --gtest_filter="$filter"
