#!/usr/bin/env bash
# Builds and runs one libFuzzer target: scripts/fuzz.sh NAME [SECONDS] [libFuzzer flags...]
# NAME is a file fuzz/NAME_fuzz.cpp (config, json). Needs clang 16, installed here if missing.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME [SECONDS] [flags...]}
seconds=${2:-120}
shift $(( $# >= 2 ? 2 : 1 ))
if ! command -v clang++-16 >/dev/null; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev
fi
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DFRAMLET_FUZZ=ON -DFRAMLET_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${name}_fuzz"
corpus=fuzz/corpus-$name
mkdir -p "$corpus"
seeds=()
[ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
exec build-fuzz/fuzz/"${name}_fuzz" -max_total_time="$seconds" "$@" "$corpus" "${seeds[@]}"
