#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: scripts/bench.sh [NAME...]
# NAME is a file bench/NAME_bench.cpp; without one, every benchmark runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFRAMLET_BENCH=ON >/dev/null
mapfile -t known < "$dir/bench/benches.txt"
if [ $# -gt 0 ]; then names=("$@"); else names=("${known[@]}"); fi
targets=()
for name in "${names[@]}"; do
  if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$name"; then
    echo "unknown benchmark: $name (known: ${known[*]})" >&2
    exit 2
  fi
  targets+=("${name}_bench")
done
cmake --build "$dir" --target "${targets[@]}"
for name in "${names[@]}"; do
  echo "== $name"
  "$dir/bench/${name}_bench"
done
