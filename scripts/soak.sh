#!/usr/bin/env bash
# Soak run, on demand (not in CI): scripts/soak.sh MINUTES [BINARY]
#
# For MINUTES minutes the service runs with four test cameras against a local
# mosquitto on a free loopback port, while
#   - each camera records in cycles (start, 20-40 s, stop, a pause of 3-6 s),
#     the cameras staggered;
#   - every camera gets a status request every 100 ms (plus the moment one
#     mosquitto_pub takes), and one list request goes out every second (the
#     cameras in turn);
#   - the broker is killed and started again on the same port, evenly spread:
#     one every 15 minutes, at least 2 for runs of 10 minutes or more, 1 for
#     shorter ones;
#   - the retention section is edited a few times (max_age_days 14 <-> 13,
#     which evicts nothing of this run), which the service reloads live.
# Every 30 s it prints the service's RSS, open descriptors and threads:
#   t=<s> rss_kb=... fds=... threads=...
# Then SIGTERM, and the checks: the service stopped in order (exit 0), every
# stored recording's sidecar parses (python3 -m json.tool, else jq, else only
# a rough look when neither is there) and ffprobe reads a duration from its
# video, no video lacks its sidecar, every camera's .partial work area is
# empty and no *.tmp is left, and the service reconnected after every broker
# restart. Prints a summary; exits 1 when a check fails (the work directory is
# then kept). Reply and drop counts are printed for information only.
#
# BINARY defaults to build/zorvi-framlet (built here, like crash.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/service-run.sh

usage() { echo "usage: scripts/soak.sh MINUTES [BINARY]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
minutes=$1
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -ge 1 ] || usage
if [ $# -ge 2 ]; then
  bin=$(realpath "$2")
else
  bash scripts/setup.sh
  bash scripts/build.sh plain
  bin=$(realpath build/zorvi-framlet)
fi
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 2; }
if command -v python3 > /dev/null; then json_checker=python3
elif command -v jq > /dev/null; then json_checker=jq
else json_checker=rough; fi

work=$(mktemp -d /tmp/framlet-soak.XXXXXX)
dir=$work/recordings
cameras=(cam1 cam2 cam3 cam4)
loaders=()
subscribers=()

# Ends the load loops (each ends its own children), then the service and broker.
cleanup() {
  local p
  for p in "${loaders[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${loaders[@]}"; do wait "$p" 2>/dev/null || true; done
  loaders=()
  for p in "${subscribers[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${subscribers[@]}"; do wait "$p" 2>/dev/null || true; done
  subscribers=()
  end_processes
}
trap cleanup EXIT

# A sleep the TERM trap of a loop can interrupt.
nap() { sleep "$1" & wait $! || true; }

start_broker

restart_broker() {
  kill -TERM "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  nap 2
  local _
  for _ in $(seq 1 50); do
    mosquitto -c "$work/mosquitto.conf" >> "$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    sleep 0.3
    kill -0 "$broker_pid" 2>/dev/null && return 0
    sleep 0.2  # the port may still be held for a moment
  done
  echo "could not start mosquitto again on port $port" >&2
  exit 1
}

write_config() {
  cat > "$work/config.yaml.new" <<EOF
mqtt:
  broker: 127.0.0.1:$port
  client_id: framlet-soak
storage:
  dir: $dir
retention:
  max_age_days: $1
  max_total_mb: 100000
  min_free_mb: 1
  stop_below_free_mb: 1
  sweep_interval_s: 60
recording:
  max_duration_s: 120
cameras:
  - {id: cam1, source: test, width: 320, height: 240, fps: 10, preset: ultrafast, threads: 1}
  - {id: cam2, source: test, width: 320, height: 240, fps: 10, preset: ultrafast, threads: 1}
  - {id: cam3, source: test, width: 320, height: 240, fps: 10, preset: ultrafast, threads: 1}
  - {id: cam4, source: test, width: 320, height: 240, fps: 10, preset: ultrafast, threads: 1}
reload:
  enabled: true
  watch_interval_ms: 1000
EOF
  # Replaced in one step, so the watcher never sees it half-written.
  mv "$work/config.yaml.new" "$work/config.yaml"
}
max_age=14
write_config "$max_age"

# ---- the load ----

# Status requests to one camera every 100 ms; counts those the broker took.
status_loop() {
  local c=$1 n=0 sent=0
  trap 'echo "$sent" > "$work/status-sent-$c"; exit 0' TERM
  while :; do
    n=$((n + 1))
    mosquitto_pub -p "$port" -q 1 -t "framlet/$c/v1/request/st-$n" -m '{"command":"status"}' 2>/dev/null &&
      sent=$((sent + 1))
    nap 0.1
  done
}

# One list request a second, the cameras in turn.
list_loop() {
  local n=0 sent=0
  trap 'echo "$sent" > "$work/list-sent"; exit 0' TERM
  while :; do
    n=$((n + 1))
    local c=${cameras[$((n % 4))]}
    mosquitto_pub -p "$port" -q 1 -t "framlet/$c/v1/request/ls-$n" -m '{"command":"list","limit":10}' 2>/dev/null &&
      sent=$((sent + 1))
    nap 1
  done
}

# Recording cycles of one camera; one line per start and stop in cycles-CAMERA.
cycle_loop() {
  local c=$1 index=$2 k=0 reply outcome
  trap 'kill $(jobs -p) 2>/dev/null || true; exit 0' TERM
  nap $((index * 6))
  while :; do
    k=$((k + 1))
    reply=$(request "$c" "start-$k" "{\"command\":\"start\",\"recording_id\":\"soak-$c-$k\"}" 10 2>/dev/null || true)
    rm -f "$work/reply-$c-start-$k"
    case "$reply" in '{"ok":true'*) outcome=ok ;; '') outcome=none ;; *) outcome=error ;; esac
    echo "start $outcome $reply" >> "$work/cycles-$c"
    nap $((20 + RANDOM % 21))
    reply=$(request "$c" "stop-$k" '{"command":"stop"}' 60 2>/dev/null || true)
    rm -f "$work/reply-$c-stop-$k"
    case "$reply" in '{"ok":true'*) outcome=ok ;; '') outcome=none ;; *) outcome=error ;; esac
    echo "stop $outcome ${reply:0:300}" >> "$work/cycles-$c"
    nap $((3 + RANDOM % 4))
  done
}

# subscriber_loop FILE ARGS...: mosquitto_sub -p PORT -q 1 ARGS >> FILE through
# broker restarts (started again whenever it ends).
subscriber_loop() {
  local file=$1
  shift
  trap 'kill $(jobs -p) 2>/dev/null || true; exit 0' TERM
  while :; do
    mosquitto_sub -p "$port" -q 1 "$@" >> "$file" 2>/dev/null &
    wait $! || true
    nap 1
  done
}

# ---- samples ----

samples_t=()
samples_rss=()
samples_fds=()
samples_threads=()
sample() {
  local t=$1 rss threads fds
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || echo 0)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$service_pid/status" 2>/dev/null || echo 0)
  fds=$(ls "/proc/$service_pid/fd" 2>/dev/null | wc -l)
  samples_t+=("$t"); samples_rss+=("${rss:-0}"); samples_fds+=("$fds"); samples_threads+=("${threads:-0}")
  echo "t=$t rss_kb=${rss:-0} fds=$fds threads=${threads:-0}"
}

# ---- the run ----

total=$((minutes * 60))
if [ "$minutes" -ge 10 ]; then
  restarts=$((minutes / 15)); [ "$restarts" -lt 2 ] && restarts=2
else
  restarts=1
fi
edits=$((minutes / 5)); [ "$edits" -lt 2 ] && edits=2
restart_at=(); for i in $(seq 1 "$restarts"); do restart_at+=($((total * i / (restarts + 1)))); done
edit_at=(); for i in $(seq 1 "$edits"); do edit_at+=($((total * (2 * i - 1) / (2 * edits) + 7))); done

echo "soak: $minutes min, $bin"
echo "four test cameras (320x240, 10 fps) recording in cycles, status every 100 ms a camera, a list every second"
echo "broker restarts at t=${restart_at[*]} s, retention edits at t=${edit_at[*]} s; work directory $work"

start_service soak
# Reply topics only (they are many), events whole.
subscriber_loop "$work/replies.log" -F '%t' -t 'framlet/+/v1/reply/#' & subscribers+=($!)
subscriber_loop "$work/events.log" -v -t 'framlet/+/v1/event/recording' & subscribers+=($!)
sleep 0.5
for c in "${cameras[@]}"; do status_loop "$c" & loaders+=($!); done
list_loop & loaders+=($!)
i=0
for c in "${cameras[@]}"; do cycle_loop "$c" "$i" & loaders+=($!); i=$((i + 1)); done

begin=$SECONDS
next_sample=0
next_restart=0
next_edit=0
broker_restarts=0
retention_edits=0
while :; do
  t=$((SECONDS - begin))
  [ "$t" -ge "$total" ] && break
  if [ "$t" -ge "$next_sample" ]; then sample "$t"; next_sample=$((next_sample + 30)); fi
  if [ "$next_restart" -lt "${#restart_at[@]}" ] && [ "$t" -ge "${restart_at[$next_restart]}" ]; then
    echo "t=$t broker restart"
    restart_broker
    broker_restarts=$((broker_restarts + 1))
    next_restart=$((next_restart + 1))
  fi
  if [ "$next_edit" -lt "${#edit_at[@]}" ] && [ "$t" -ge "${edit_at[$next_edit]}" ]; then
    if [ "$max_age" = 14 ]; then max_age=13; else max_age=14; fi
    write_config "$max_age"
    echo "t=$t retention edit: max_age_days $max_age"
    retention_edits=$((retention_edits + 1))
    next_edit=$((next_edit + 1))
  fi
  sleep 1
done
sample "$((SECONDS - begin))"

# Load off; the recordings still running are finalised by the shutdown.
for p in "${loaders[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${loaders[@]}"; do wait "$p" 2>/dev/null || true; done
loaders=()
sleep 1

# Each camera's retained status at the broker against a status request.
retained_mismatch=0
for c in "${cameras[@]}"; do
  kept=$(mosquitto_sub -p "$port" -q 1 -C 1 -W 3 --retained-only -t "framlet/$c/status" 2>/dev/null |
    grep -o '"state":"[^"]*"' | head -1 || true)
  live=$(request "$c" "final-status" '{"command":"status"}' 10 | grep -o '"state":"[^"]*"' | head -1 || true)
  if [ -z "$kept" ] || [ "$kept" != "$live" ]; then
    echo "retained status of $c: ${kept:-(none)}, live: ${live:-(no reply)}"
    retained_mismatch=$((retained_mismatch + 1))
  fi
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

kill -TERM "$service_pid"
for _ in $(seq 1 1200); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$service_pid" 2>/dev/null; then
  fail "service still running 120 s after SIGTERM"
  kill -KILL "$service_pid"
fi
service_status=0
wait "$service_pid" 2>/dev/null || service_status=$?
service_pid=""
[ "$service_status" = 0 ] || fail "service exited with status $service_status after SIGTERM"
for p in "${subscribers[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${subscribers[@]}"; do wait "$p" 2>/dev/null || true; done
subscribers=()

# ---- checks ----

json_ok() {
  case "$json_checker" in
    python3) python3 -m json.tool "$1" > /dev/null 2>&1 ;;
    jq) jq -e . "$1" > /dev/null 2>&1 ;;
    *) head -c 1 "$1" | grep -q '{' && tail -c 2 "$1" | grep -q '}' ;;
  esac
}

checked=0
bad=0
partial_left=0
for c in "${cameras[@]}"; do
  for f in "$dir/$c"/*.json; do
    [ -e "$f" ] || continue
    checked=$((checked + 1))
    id=$(basename "$f" .json)
    ok=1
    json_ok "$f" || { fail "sidecar does not parse: $f"; ok=0; }
    video=""
    [ -e "$dir/$c/$id.mkv" ] && video=$dir/$c/$id.mkv
    [ -e "$dir/$c/$id.mp4" ] && video=$dir/$c/$id.mp4
    if [ -z "$video" ]; then
      fail "no video beside $f"; ok=0
    else
      duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video" 2>/dev/null || true)
      [[ "$duration" =~ ^[0-9]+(\.[0-9]+)?$ ]] || { fail "ffprobe reads no duration from $video (${duration:-nothing})"; ok=0; }
    fi
    [ "$ok" = 1 ] || bad=$((bad + 1))
  done
  for v in "$dir/$c"/*.mp4 "$dir/$c"/*.mkv; do
    [ -e "$v" ] || continue
    id=$(basename "$v"); id=${id%.*}
    [ -e "$dir/$c/$id.json" ] || fail "video without a sidecar: $v"
  done
  n=$(find "$dir/$c/.partial" -mindepth 1 2>/dev/null | wc -l)
  [ "$n" = 0 ] || fail "$c: $n files left in .partial: $(ls -A "$dir/$c/.partial" | tr '\n' ' ')"
  partial_left=$((partial_left + n))
done
tmp_left=$(find "$dir" -name '*.tmp' | wc -l)
[ "$tmp_left" = 0 ] || fail "half-written files left: $(find "$dir" -name '*.tmp' | tr '\n' ' ')"
connects=$(grep -c "connected to MQTT broker" "$log" || true)
[ "$connects" -ge $((broker_restarts + 1)) ] ||
  fail "connected $connects times for $broker_restarts broker restarts (expected $((broker_restarts + 1)))"

# ---- summary ----

count() { grep -c -- "$1" "$2" 2>/dev/null || true; }
sum_files() { local s=0 f; for f in "$@"; do [ -e "$f" ] && s=$((s + $(cat "$f"))); done; echo "$s"; }
show_sample() { echo "t=${samples_t[$1]} rss_kb=${samples_rss[$1]} fds=${samples_fds[$1]} threads=${samples_threads[$1]}"; }
last=$((${#samples_t[@]} - 1))
at10=-1
for i in "${!samples_t[@]}"; do
  if [ "${samples_t[$i]}" -ge 600 ]; then at10=$i; break; fi
done
min_of() { printf '%s\n' "$@" | sort -n | head -1; }
max_of() { printf '%s\n' "$@" | sort -n | tail -1; }

echo
echo "== summary ($minutes min)"
echo "first sample:     $(show_sample 0)"
if [ "$at10" -ge 0 ]; then echo "sample at 10 min: $(show_sample "$at10")"; else echo "sample at 10 min: none (run shorter than 10 min)"; fi
echo "sample at end:    $(show_sample "$last")"
echo "rss_kb: end - first = $((samples_rss[last] - samples_rss[0]))$([ "$at10" -ge 0 ] && echo ", end - 10 min = $((samples_rss[last] - samples_rss[at10]))")"
echo "fds: min $(min_of "${samples_fds[@]}") max $(max_of "${samples_fds[@]}"); threads: min $(min_of "${samples_threads[@]}") max $(max_of "${samples_threads[@]}")"
echo "broker restarts: $broker_restarts (service connected $connects times); retention edits: $retention_edits (reloads logged: $(count "retention policy reloaded" "$log"))"
starts_ok=$(cat "$work"/cycles-* 2>/dev/null | grep -c '^start ok' || true)
starts_all=$(cat "$work"/cycles-* 2>/dev/null | grep -c '^start' || true)
stops_ok=$(cat "$work"/cycles-* 2>/dev/null | grep -c '^stop ok' || true)
stops_all=$(cat "$work"/cycles-* 2>/dev/null | grep -c '^stop' || true)
stops_none=$(cat "$work"/cycles-* 2>/dev/null | grep -c '^stop none' || true)
# A reply the service sends while the broker is away goes out after it
# reconnects, and is lost when the asker has not subscribed again by then.
echo "starts answered ok: $starts_ok of $starts_all; stops answered ok: $stops_ok of $stops_all ($stops_none without a reply)"
echo "status requests taken by the broker: $(sum_files "$work"/status-sent-*), replies seen: $(count '/v1/reply/st-' "$work/replies.log")"
echo "list requests taken by the broker: $(sum_files "$work/list-sent"), replies seen: $(count '/v1/reply/ls-' "$work/replies.log")"
echo "events seen: started $(count '"event":"started"' "$work/events.log"), finalized $(count '"event":"finalized"' "$work/events.log"), failed $(count '"event":"failed"' "$work/events.log"), evicted $(count '"event":"evicted"' "$work/events.log")"
echo "service log: $(count 'dropping request on' "$log") requests dropped at the door, $(count 'dropped publication on framlet/[^ ]*/v1/reply/' "$log") replies dropped, $(count 'dropped publication on' "$log") publications dropped in all; $(count ' WARN ' "$log") WARN and $(count ' ERROR ' "$log") ERROR lines"
# The WARN and ERROR lines other than the test-pattern notice, each message once with its count.
grep -E ' (WARN|ERROR) ' "$log" | grep -v "using ffmpeg's test pattern" | cut -d' ' -f2- |
  sed -E 's/[0-9]+/N/g' | sort | uniq -c | sort -rn | head -10 | cut -c1-200 | sed 's/^/  /' || true
echo "retained status differing from the live state at the end: $retained_mismatch camera(s)"
echo "recordings checked: $checked, failed: $bad (sidecars parsed with $json_checker); files left in .partial: $partial_left; *.tmp left: $tmp_left"
echo "checks failed: $failures"
if [ "$failures" = 0 ]; then rm -rf "$work"; else echo "kept for a look: $work"; exit 1; fi
