# Sourced by the on-demand runs (crash.sh, full-disk.sh): a local mosquitto on
# a free loopback port, the service under test, and requests over MQTT. The
# caller sets `work` (its scratch directory, holding config.yaml) and `bin`
# (the zorvi-framlet binary), and calls end_processes on exit.

broker_pid=""
service_pid=""

# Kills the service (SIGKILL) and the broker started here, and reaps them.
end_processes() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}

# Starts mosquitto on a random free port; sets `port` and `broker_pid`.
start_broker() {
  broker_pid=""
  # mosquitto exits at once when its port is taken: try a few.
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    # max_packet_size: the service's own packet limit, as the README's broker advice has it.
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n%s\n' "$port" \
      'max_packet_size 66560' \
      > "$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    sleep 0.5
    kill -0 "$broker_pid" 2>/dev/null && return 0
    broker_pid=""
  done
  echo "could not start mosquitto" >&2
  exit 1
}

# request CAMERA NAME PAYLOAD [WAIT_S]: prints the reply (empty when none came
# within WAIT_S seconds, 30 by default).
request() {
  local camera=$1 name=$2 payload=$3 wait_s=${4:-30}
  local out=$work/reply-$camera-$name
  mosquitto_sub -p "$port" -q 1 -C 1 -W "$wait_s" -t "framlet/$camera/v1/reply/$name" > "$out" 2>/dev/null &
  local sub=$!
  sleep 0.2
  mosquitto_pub -p "$port" -q 1 -t "framlet/$camera/v1/request/$name" -m "$payload"
  wait "$sub" 2>/dev/null || true
  cat "$out"
}

# start_service NAME: starts the service on $work/config.yaml, logging to
# $work/service-NAME.log (set as `log`), and waits until it is connected, so
# that its requests are heard; sets `service_pid`.
start_service() {
  log=$work/service-$1.log
  "$bin" serve --config "$work/config.yaml" > "$log" 2>&1 &
  service_pid=$!
  for _ in $(seq 1 300); do
    grep -q "connected to MQTT broker" "$log" && { sleep 0.3; return 0; }
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "service did not come up:" >&2
  cat "$log" >&2
  exit 1
}
