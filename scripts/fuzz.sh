#!/usr/bin/env bash
# Builds and runs libFuzzer targets: scripts/fuzz.sh NAME|all [SECONDS] [libFuzzer flags...]
# NAME is a file fuzz/NAME_fuzz.cpp (config, json, request); "all" runs every target at
# once, each for SECONDS, and fails when any of them finds a crash, a leak or a timeout.
# Needs clang 16, installed here if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME|all [SECONDS] [flags...]}
seconds=${2:-120}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$name")
if [ "$name" = all ]; then
  targets=()
  for f in fuzz/*_fuzz.cpp; do t=${f#fuzz/}; targets+=("${t%_fuzz.cpp}"); done
fi
bash scripts/setup.sh fuzz
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DFRAMLET_FUZZ=ON -DFRAMLET_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/%/_fuzz}"

# Runs one target on its corpus and seeds; its log goes to build-fuzz/NAME.log.
run() {
  local target=$1; shift
  local corpus=fuzz/corpus-$target seeds=()
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$target" ] && seeds=("fuzz/seeds/$target")
  build-fuzz/fuzz/"${target}_fuzz" -max_total_time="$seconds" -artifact_prefix=build-fuzz/ "$@" "$corpus" "${seeds[@]}"
}

if [ "${#targets[@]}" -eq 1 ]; then
  run "${targets[0]}" "$@"
  exit
fi
pids=()
for t in "${targets[@]}"; do
  run "$t" "$@" >"build-fuzz/$t.log" 2>&1 &
  pids+=("$!")
done
failed=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${targets[$i]}: $(grep -E '^Done [0-9]+ runs' "build-fuzz/${targets[$i]}.log" || echo done)"
  else
    echo "fuzz ${targets[$i]} failed; its log:"
    tail -n 60 "build-fuzz/${targets[$i]}.log"
    failed=1
  fi
done
exit "$failed"
