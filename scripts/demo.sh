#!/usr/bin/env bash
# The main job, end to end, on built-in defaults: installs what is missing,
# builds, starts a local mosquitto on a free loopback port (or uses
# MQTT_BROKER=host:port), writes a configuration with one test-pattern camera
# into a temporary directory, runs `zorvi-framlet serve`, records a few seconds
# through real MQTT requests (start, stop, list), shows the replies, the events
# and the stored files, then stops the service with SIGTERM.
#
#   bash scripts/demo.sh              # RECORD_SECONDS=4 by default
#   MQTT_BROKER=10.0.0.5:1883 bash scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
bash scripts/build.sh plain zorvi-framlet

record_seconds=${RECORD_SECONDS:-4}
work=$(mktemp -d /tmp/framlet-demo.XXXXXX)
broker_pid=""
service_pid=""
watch_pid=""

cleanup() {
  for pid in "$watch_pid" "$service_pid" "$broker_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# ---- the broker ----
if [ -n "${MQTT_BROKER:-}" ]; then
  broker=$MQTT_BROKER
  say "using the broker at $broker"
else
  # mosquitto exits at once when its port is taken: try a few random ports.
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    cat > "$work/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
# The service's own packet limit: larger publications never reach it (README).
max_packet_size 66560
EOF
    mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    sleep 0.5
    if kill -0 "$broker_pid" 2>/dev/null; then break; fi
    broker_pid=""
  done
  [ -n "$broker_pid" ] || { echo "could not start mosquitto:" >&2; cat "$work/mosquitto.log" >&2; exit 1; }
  broker=127.0.0.1:$port
  say "started mosquitto on $broker (pid $broker_pid)"
fi
host=${broker%:*}
port=${broker##*:}
[ "$host" = "$broker" ] && port=1883

# ---- the configuration ----
cat > "$work/config.yaml" <<EOF
mqtt:
  broker: $broker
  client_id: framlet-demo
storage:
  dir: $work/recordings
retention:
  # Small floors so that the demo runs on a small disk too.
  min_free_mb: 64
  stop_below_free_mb: 32
recording:
  max_duration_s: 60
cameras:
  - id: main
    source: test        # FFmpeg's test pattern: no camera needed
EOF
say "configuration $work/config.yaml"
cat "$work/config.yaml"

# ---- the service ----
say "starting: build/zorvi-framlet serve --config $work/config.yaml"
"$root/build/zorvi-framlet" serve --config "$work/config.yaml" > "$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
  grep -q "framlet running" "$work/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
cat "$work/service.log"
grep -q "framlet running" "$work/service.log" || { echo "the service did not start" >&2; exit 1; }

# Everything the service publishes for the camera and the service, with topics.
mosquitto_sub -h "$host" -p "$port" -q 1 -v \
  -t 'framlet/service/status' -t 'framlet/main/status' -t 'framlet/main/v1/event/recording' \
  > "$work/published.txt" 2>&1 &
watch_pid=$!

# request NAME PAYLOAD: publishes PAYLOAD on framlet/main/v1/request/NAME and
# prints the one reply that comes back on framlet/main/v1/reply/NAME.
request() {
  local name=$1 payload=$2
  echo "-> framlet/main/v1/request/$name  $payload"
  mosquitto_sub -h "$host" -p "$port" -q 1 -C 1 -W 60 -t "framlet/main/v1/reply/$name" > "$work/reply.txt" &
  local sub=$!
  sleep 0.5  # let the subscription reach the broker first
  mosquitto_pub -h "$host" -p "$port" -q 1 -t "framlet/main/v1/request/$name" -m "$payload"
  wait "$sub" || { echo "no reply to $name" >&2; return 1; }
  echo "<- framlet/main/v1/reply/$name  $(cat "$work/reply.txt")"
}

say "start a recording"
request demo-start '{"command":"start","recording_id":"demo-1","metadata":{"operator":"demo"}}'
say "recording for $record_seconds seconds"
sleep "$record_seconds"
say "stop it (the reply comes once the MP4, thumbnail and sidecar are written)"
request demo-stop '{"command":"stop"}'
say "list the camera's recordings"
request demo-list '{"command":"list"}'

say "stored files under $work/recordings/main"
ls -l "$work/recordings/main"
say "the recording's sidecar"
cat "$work/recordings/main/demo-1.json"; echo
if command -v ffprobe > /dev/null; then
  say "ffprobe of the video"
  ffprobe -v error -show_entries format=duration,size:stream=codec_name,width,height \
    -of default=noprint_wrappers=1 "$work/recordings/main/demo-1.mp4"
fi

say "SIGTERM to the service (pid $service_pid)"
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
sed -n '/received SIGTERM/,$p' "$work/service.log"
echo "exit status: $status"

sleep 0.5
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
watch_pid=""
say "what the service published (statuses and events, in order)"
cat "$work/published.txt"

say "done; files kept in $work"
trap - EXIT
cleanup
