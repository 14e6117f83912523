#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [plain|asan] [TARGET...]
# (default plain, every target). plain is build/ (RelWithDebInfo), asan is
# build-asan/ (Debug with AddressSanitizer and UndefinedBehaviorSanitizer);
# TARGETs build only those, e.g. zorvi-framlet for the binary alone.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-plain}
case "$kind" in
  plain) dir=build; extra=() ;;
  asan) dir=build-asan; extra=(-DFRAMLET_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  *) echo "usage: scripts/build.sh [plain|asan] [TARGET...]" >&2; exit 2 ;;
esac
shift $(( $# > 0 ? 1 : 0 ))
targets=()
if [ $# -gt 0 ]; then targets=(--target "$@"); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
