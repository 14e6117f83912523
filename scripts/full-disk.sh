#!/usr/bin/env bash
# Full-disk run, on demand (not in CI; needs root for the mount):
#   scripts/full-disk.sh [SIZE_MB] (default 40)
#
# Two test cameras record into a tmpfs of SIZE_MB until the hard floor stops
# them; their captures are then finalised on a disk that has no room for a
# remux or a copy. Then it starts both cameras again, restarts the service and
# checks that
#   - the work areas are empty: every capture became a recording;
#   - every stored video is readable by ffprobe;
#   - the starts after the sweep are accepted, so recording resumes.
# Prints the replies, the recorder's WARN/ERROR lines, the sweep's evictions
# and the files left. Uses build/zorvi-framlet, or the binary in FRAMLET_BIN
# (built beforehand); a local mosquitto on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/service-run.sh
size_mb=${1:-40}
bin=$(realpath "${FRAMLET_BIN:-build/zorvi-framlet}")

work=$(mktemp -d /tmp/framlet-full.XXXXXX)
dir=$work/recordings
mkdir -p "$dir"
cleanup() {
  end_processes
  umount "$dir" 2>/dev/null || true
}
trap cleanup EXIT
mount -t tmpfs -o "size=${size_mb}m" tmpfs "$dir" || { echo "cannot mount a tmpfs here; nothing run" >&2; exit 0; }

start_broker

# About 0.75 MB/s a camera; the floors scale with the disk. The hard floor
# must hold what both cameras write between two checks (one second) and the
# sidecars: a disk filled to the last page cannot store anything.
floor=$((size_mb / 10 > 3 ? size_mb / 10 : 3))
min_free=$((size_mb / 4 > floor ? size_mb / 4 : floor))
cat > "$work/config.yaml" <<EOF
mqtt:
  broker: 127.0.0.1:$port
  client_id: framlet-full
storage:
  dir: $dir
retention:
  max_age_days: 3650
  max_total_mb: $((size_mb * 3 / 4))
  min_free_mb: $min_free
  stop_below_free_mb: $floor
  sweep_interval_s: 10
  min_keep_minutes: 0
recording:
  max_duration_s: 600
cameras:
  - {id: cam1, source: test, width: 1280, height: 720, fps: 25, crf: 10}
  - {id: cam2, source: test, width: 1280, height: 720, fps: 25, crf: 10}
reload:
  enabled: false
EOF

cameras=(cam1 cam2)
failures=0
fail() {
  echo "  FAIL: $*"
  failures=$((failures + 1))
}

stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# Waits (at most 180 s) until the log holds N outcomes of finalisations.
wait_finalised() {
  local n=$1
  for _ in $(seq 1 1800); do
    [ "$(grep -cE 'recording finalised|finalising failed' "$log")" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

show_state() {
  echo "  files:"
  (cd "$dir" && find . -type f -printf '    %p %s\n' | sort)
  echo "  free: $(df -B1M --output=avail "$dir" | tail -1 | tr -d ' ') MB of $size_mb"
}

echo "full-disk run: ${size_mb} MB tmpfs, two test cameras, storage in $dir"
start_service 1
for c in "${cameras[@]}"; do echo "start $c: $(request "$c" "start-1" '{"command":"start","recording_id":"'"$c"'-a"}' 60)"; done
echo "recording until the hard floor stops both cameras ..."
wait_finalised 2 || fail "the cameras were not stopped and finalised"
sleep 1
echo "recorder lines:"
grep -E '(WARN|ERROR) framlet::recorder|recording finalised|evicted by retention|framlet::storage' "$log" | sed 's/^[^ ]* /  /' || true
show_state

echo "starting again once the sweep has run:"
sleep 2
resumed=0
for c in "${cameras[@]}"; do
  reply=$(request "$c" "start-2" '{"command":"start","recording_id":"'"$c"'-b"}' 60)
  echo "  start $c: $reply"
  case "$reply" in '{"ok":true'*) resumed=$((resumed + 1)) ;; esac
done
sleep 3
for c in "${cameras[@]}"; do echo "  stop $c: $(request "$c" "stop-2" '{"command":"stop"}' 60 | cut -c1-160)"; done
stop_service

echo "restart:"
start_service 2
sleep 3
grep -E '(WARN|ERROR) framlet::recorder|recovering|evicted by retention|framlet::storage' "$log" | sed 's/^[^ ]* /  /' || true
stop_service
show_state

for c in "${cameras[@]}"; do
  [ -z "$(ls -A "$dir/$c/.partial" 2>/dev/null)" ] || fail "$c/.partial still holds: $(ls -A "$dir/$c/.partial" | tr '\n' ' ')"
  for f in "$dir/$c"/*.mp4 "$dir/$c"/*.mkv; do
    [ -e "$f" ] || continue
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" > /dev/null 2>&1 || fail "ffprobe cannot read $f"
  done
done
[ "$resumed" = 2 ] || fail "only $resumed of 2 cameras could start again"
echo "failures: $failures"
[ "$failures" = 0 ] || cp -a "$dir" "$work/recordings-left"
umount "$dir"
if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "kept for a look: $work"; exit 1; fi
