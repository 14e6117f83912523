#!/usr/bin/env bash
# Where a build tree's compile time went: scripts/build-times.sh [DIR...] [-n N]
# (default: the repository's build, build-asan and build-fuzz, the trees .ci/run
# builds). For each tree it reads .ninja_log and prints the number of build
# steps, the sum of their times (what a clean build of the tree costs, whatever
# -j it ran with; more on a busy machine, where each step runs slower) and the
# N heaviest steps (default 5). A step with several outputs is logged once per
# output; it counts once. After an incremental build the log holds the latest
# run of each step, so the sum means "clean build" only after one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
top=5
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) top=${2:?-n needs a number}; shift 2 ;;
    *) dirs+=("$1"); shift ;;
  esac
done
[ "${#dirs[@]}" -gt 0 ] || dirs=("$root/build" "$root/build-asan" "$root/build-fuzz")
total=0
for dir in "${dirs[@]}"; do
  log=$dir/.ninja_log
  if [ ! -f "$log" ]; then
    echo "$dir: no .ninja_log" >&2
    continue
  fi
  # Columns: start_ms end_ms mtime output command_hash.
  out=$(awk -v dir="$dir" -v top="$top" '
    !/^#/ {
      key = $1 " " $2 " " $5
      if (key in seen) next
      seen[key] = 1
      t = ($2 - $1) / 1000
      sum += t
      steps++
      line[steps] = sprintf("%8.1f s  %s", t, $4)
      time[steps] = t
    }
    END {
      printf "%s: %d steps, %.1f s\n", dir, steps, sum
      for (i = 1; i <= top && i <= steps; i++) {
        best = 0
        for (j = 1; j <= steps; j++) if (!(j in used) && (best == 0 || time[j] > time[best])) best = j
        used[best] = 1
        print line[best]
      }
      printf "%.1f\n", sum
    }' "$log")
  sed '$d' <<< "$out"
  total=$(awk -v a="$total" -v b="$(tail -n 1 <<< "$out")" 'BEGIN { printf "%.1f", a + b }')
done
if [ "${#dirs[@]}" -gt 1 ]; then echo "all: $total s"; fi
