#!/usr/bin/env bash
# Crash test, run on demand (not in CI): scripts/crash.sh [RUNS] (default 50).
#
# RUNS times: start the service with two test cameras, start recordings, and
# SIGKILL it at a random moment (recording, stopping/finalising, idle); restart
# it and check that
#   - every capture that had video became a recording: its sidecar parses and
#     ffprobe reads its video;
#   - no half-written file (*.tmp) is left and the work areas are empty;
#   - no FFmpeg of an earlier run is still alive;
#   - the index (a list request) agrees with the sidecars on disk.
# Uses build/zorvi-framlet (built here), or the binary in FRAMLET_BIN; a local
# mosquitto on a free loopback port. Prints one line per run and the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/service-run.sh
runs=${1:-50}

if [ -z "${FRAMLET_BIN:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh plain zorvi-framlet
  FRAMLET_BIN=build/zorvi-framlet
fi
bin=$(realpath "$FRAMLET_BIN")
command -v python3 > /dev/null && have_python=1 || have_python=0

work=$(mktemp -d /tmp/framlet-crash.XXXXXX)
dir=$work/recordings
trap end_processes EXIT

start_broker

cat > "$work/config.yaml" <<EOF
mqtt:
  broker: 127.0.0.1:$port
  client_id: framlet-crash
storage:
  dir: $dir
retention:
  min_free_mb: 1
  stop_below_free_mb: 1
  max_age_days: 3650
  max_total_mb: 100000
recording:
  max_duration_s: 30
cameras:
  - id: cam1
    source: test
  - id: cam2
    source: test
reload:
  enabled: false
EOF

cameras=(cam1 cam2)
failures=0
declare -A scenario_count=()
killed_with_video=0
recovered_ok=0
log=""

fail() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}

ffmpeg_children() {
  local parent=$1 p
  for p in /proc/[0-9]*; do
    [ "$(awk '{print $4}' "$p/stat" 2>/dev/null)" = "$parent" ] || continue
    tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -q ffmpeg && basename "$p"
  done
  return 0
}

# Waits until recovery has emptied both work areas (at most 60 s).
wait_recovered() {
  for _ in $(seq 1 600); do
    local left=0 c
    for c in "${cameras[@]}"; do
      [ -n "$(ls -A "$dir/$c/.partial" 2>/dev/null)" ] && left=1
    done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  return 1
}

check_store() {
  local c f id n_files n_index reply
  wait_recovered || fail "work areas not empty: $(ls -A "$dir"/*/.partial | tr '\n' ' ')"
  # The finalisations the restart started are done once their sidecars exist.
  if find "$dir" -name '*.tmp' | grep -q .; then fail "half-written files: $(find "$dir" -name '*.tmp')"; fi
  for c in "${cameras[@]}"; do
    n_files=0
    for f in "$dir/$c"/*.json; do
      [ -e "$f" ] || continue
      n_files=$((n_files + 1))
      id=$(basename "$f" .json)
      local video=""
      [ -e "$dir/$c/$id.mkv" ] && video=$dir/$c/$id.mkv
      [ -e "$dir/$c/$id.mp4" ] && video=$dir/$c/$id.mp4
      if [ -z "$video" ]; then
        fail "no video for $f"
      elif ! ffprobe -v error -show_entries format=duration -of csv=p=0 "$video" > /dev/null 2>&1; then
        fail "ffprobe cannot read $video"
      fi
    done
    # Every sidecar of the camera in one interpreter: it names those that do not parse.
    if [ "$have_python" = 1 ] && [ "$n_files" -gt 0 ]; then
      local bad
      bad=$(python3 -c '
import json, sys
for path in sys.argv[1:]:
    try:
        json.load(open(path))
    except Exception:
        print(path)' "$dir/$c"/*.json)
      [ -z "$bad" ] || fail "sidecars that do not parse: $bad"
    fi
    reply=$(request "$c" "check-$RANDOM" '{"command":"list","limit":500}')
    n_index=$(printf '%s' "$reply" | { grep -o '"recording_id":"[^"]*"' || true; } | wc -l)
    [ "$n_index" = "$n_files" ] || fail "$c: index lists $n_index recordings, $n_files sidecars on disk"
  done
  if grep -q "WARN framlet::storage" "$log"; then fail "storage warnings: $(grep 'WARN framlet::storage' "$log" | head -3 || true)"; fi
}

echo "crash test: $runs runs, two test cameras, storage in $dir"
start_service 0
for run in $(seq 1 "$runs"); do
  scenarios=(recording stopping idle)
  scenario=${scenarios[$((RANDOM % 3))]}
  scenario_count[$scenario]=$(( ${scenario_count[$scenario]:-0} + 1 ))
  ids=()
  if [ "$scenario" != idle ]; then
    for c in "${cameras[@]}"; do
      id="r$run-$c"
      reply=$(request "$c" "start-$run" "{\"command\":\"start\",\"recording_id\":\"$id\"}")
      case "$reply" in '{"ok":true'*) ids+=("$c/$id") ;; *) fail "start $c: $reply" ;; esac
    done
  fi
  case "$scenario" in
    recording) sleep "$((RANDOM % 4)).$((RANDOM % 10))" ;;
    stopping)
      sleep "2.$((RANDOM % 10))"
      for c in "${cameras[@]}"; do
        mosquitto_pub -p "$port" -q 1 -t "framlet/$c/v1/request/stop-$run" -m '{"command":"stop"}'
      done
      sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
      ;;
    idle) sleep "0.$((RANDOM % 10))" ;;
  esac

  children=$(ffmpeg_children "$service_pid")
  kill -KILL "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""

  # What had video when it died must come back as a recording.
  with_video=()
  for entry in "${ids[@]}"; do
    c=${entry%/*}; id=${entry#*/}
    size=$(stat -c %s "$dir/$c/.partial/$id.mkv" 2>/dev/null || echo 0)
    # The header alone is ~600 bytes; the first cluster brings video.
    if [ "$size" -gt 4096 ] || [ -e "$dir/$c/$id.json" ]; then with_video+=("$entry"); fi
  done
  killed_with_video=$((killed_with_video + ${#with_video[@]}))

  start_service "$run"
  for pid in $children; do
    if kill -0 "$pid" 2>/dev/null && tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | grep -q ffmpeg; then
      fail "FFmpeg $pid of the killed run is still alive"
    fi
  done
  before=$failures
  check_store
  for entry in "${with_video[@]}"; do
    c=${entry%/*}; id=${entry#*/}
    if [ -e "$dir/$c/$id.json" ]; then recovered_ok=$((recovered_ok + 1)); else fail "capture $entry had video and is gone"; fi
  done
  printf 'run %3d  %-9s captures %d, with video %d  %s\n' "$run" "$scenario" "${#ids[@]}" "${#with_video[@]}" \
    "$([ "$failures" = "$before" ] && echo ok || echo FAILED)"
done
kill -TERM "$service_pid"
wait "$service_pid" 2>/dev/null || true
service_pid=""

total=$(find "$dir" -maxdepth 2 -name '*.json' | wc -l)
echo
echo "runs: $runs (recording ${scenario_count[recording]:-0}, stopping ${scenario_count[stopping]:-0}, idle ${scenario_count[idle]:-0})"
echo "captures killed with video: $killed_with_video, recovered as recordings: $recovered_ok"
echo "recordings stored at the end: $total"
echo "failures: $failures"
if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "kept for a look: $work"; exit 1; fi
