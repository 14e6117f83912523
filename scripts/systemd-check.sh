#!/usr/bin/env bash
# The installed unit under this machine's own systemd, in a throwaway system
# (as root; .ci/run runs it after the plain tests): scripts/systemd-check.sh
#
# Boots /lib/systemd/systemd as PID 1 of new mount, PID, network, cgroup, UTS
# and IPC namespaces, on an overlay of the root file system whose upper layer
# is a tmpfs, with its own /dev, /run and /tmp, up to basic.target and with the
# services this image enables masked. In there it installs build/ with
# `cmake --install`, creates the service's user with systemd-sysusers, writes a
# configuration readable by that user's group only, starts a mosquitto on the
# namespaces' own loopback and then zorvi-framlet.service. It records a few
# seconds of FFmpeg's test pattern through MQTT requests, checks the stored
# files, checks that the running service can write nowhere but in its storage
# directory and its private /tmp, stops the unit and checks the ordered
# shutdown, runs the service once more on a storage.dir elsewhere with the
# drop-in the unit asks for, and prints the exposure
# `systemd-analyze security --offline=true` gives the installed unit (above
# 2.0 fails).
#
# Nothing reaches the host: of its root file system the throwaway system has
# only the overlay's read-only lower layer, it has its own loopback, hostname
# and cgroup root (a child cgroup made for the run), and on exit, failed or
# not, killing the namespaces' PID 1 ends every process in them; the tmpfs goes
# with the mount namespace. Every wait has a time limit. Exits 1 on any
# failure, with the reason, also when this machine cannot boot such a system.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

fail() {
  printf 'systemd-check: FAIL: %s\n' "$*" >&2
  exit 1
}
say() { printf '\n== %s\n' "$*"; }
indent() { sed 's/^/  /'; }

# ---- can this machine boot a namespaced systemd at all? ----
[ "$(id -u)" -eq 0 ] || fail "needs root: mounting an overlay and booting systemd in namespaces needs CAP_SYS_ADMIN"
for tool in unshare nsenter setpriv pivot_root findmnt timeout; do
  command -v "$tool" > /dev/null || fail "cannot boot a namespaced systemd: $tool (util-linux) is missing"
done
for tool in /lib/systemd/systemd systemd-analyze systemd-sysusers systemd-run cmake mosquitto mosquitto_pub \
  mosquitto_sub ffmpeg ffprobe jq; do
  command -v "$tool" > /dev/null || fail "$tool is missing (bash scripts/setup.sh installs it)"
done
# Looked up here rather than left to mount(8), which would have the kernel load a module.
grep -qw overlay /proc/filesystems ||
  fail "cannot boot a namespaced systemd: the kernel has no overlay file system (load it first: modprobe overlay)"
host_cgroup=$(findmnt -n -t cgroup2 -o TARGET | head -n 1)
[ -n "$host_cgroup" ] || fail "cannot boot a namespaced systemd: no cgroup2 hierarchy is mounted on this machine"
if ! err=$(unshare --mount --uts --ipc --net --pid --cgroup --fork --propagation private true 2>&1); then
  fail "cannot boot a namespaced systemd: unshare cannot make the namespaces: $err"
fi
# The overlay's lower layer is the root file system alone, without what is mounted on it.
[ "$(stat -c %d "$repo")" = "$(stat -c %d /)" ] ||
  fail "$repo is not on the root file system, so the overlay of / would not hold the build tree"

bash scripts/build.sh plain zorvi-framlet > /dev/null

# ---- the throwaway system ----
cgroup=$host_cgroup/framlet-systemd-check.$$
unshare_pid=""
pid1=""
booted=0
invocation=""

teardown() {
  local status=$?
  set +e
  if [ "$status" -ne 0 ] && [ "$booted" = 1 ] && kill -0 "$pid1" 2> /dev/null; then
    echo "-- the unit's journal, last lines:" >&2
    inside timeout 20 journalctl -q -b -u zorvi-framlet -n 30 -o cat --no-pager >&2
  fi
  # unshare first, so that it does not report its child's death; killing
  # PID 1 of a PID namespace kills everything in it.
  [ -n "$unshare_pid" ] && kill -KILL "$unshare_pid" 2> /dev/null
  [ -n "$pid1" ] && kill -KILL "$pid1" 2> /dev/null
  [ -n "$unshare_pid" ] && wait "$unshare_pid" 2> /dev/null
  if [ -d "$cgroup" ]; then
    for _ in $(seq 1 50); do
      grep -q '^populated 0' "$cgroup/cgroup.events" && break
      sleep 0.1
    done
    find "$cgroup" -depth -type d -exec rmdir {} + 2> /dev/null
    if [ -d "$cgroup" ]; then
      echo "systemd-check: FAIL: cgroup $cgroup is left behind" >&2
      status=1
    fi
  fi
  exit "$status"
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP

# Runs as PID 1 of the new namespaces, still on the host's root (with its
# mounts private): puts together the new root and execs systemd in it.
# shellcheck disable=SC2016
stage='
set -euo pipefail
shopt -s nullglob
[ "$$" -eq 1 ] && [ "$(findmnt -n -o PROPAGATION /)" = private ] || { echo "not in a private mount namespace" >&2; exit 1; }
repo=$1
# The repository, for cmake --install inside: held at /mnt (in these
# namespaces only) before /tmp is covered, since a clone may live under /tmp
# and the new root has a /tmp of its own.
[ -d /mnt ] || { echo "no /mnt to hold the repository at" >&2; exit 1; }
mount --bind "$repo" /mnt
mount -t tmpfs -o mode=0700,size=2g framlet-check /tmp
mountpoint -q /tmp
mkdir /tmp/upper /tmp/work /tmp/root
r=/tmp/root
mount -t overlay framlet-check -o lowerdir=/,upperdir=/tmp/upper,workdir=/tmp/work "$r"
mount -t proc -o nosuid,nodev,noexec proc "$r/proc"
for p in sys sysrq-trigger; do
  [ -e "$r/proc/$p" ] || continue
  mount --bind "$r/proc/$p" "$r/proc/$p"
  mount -o remount,bind,ro "$r/proc/$p"
done
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$r/sys/fs/cgroup"
mount -t tmpfs -o mode=0755,nosuid,size=16m dev "$r/dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
  IFS=: read -r name major minor <<< "$node"
  mknod -m 0666 "$r/dev/$name" c "$major" "$minor"
done
mkdir "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev,size=64m shm "$r/dev/shm"
ln -s /proc/self/fd "$r/dev/fd"
ln -s /proc/self/fd/0 "$r/dev/stdin"
ln -s /proc/self/fd/1 "$r/dev/stdout"
ln -s /proc/self/fd/2 "$r/dev/stderr"
mount -t tmpfs -o mode=0755,nosuid,nodev,size=256m run "$r/run"
mount -t tmpfs -o mode=1777,nosuid,nodev,size=256m tmp "$r/tmp"
# The repository at its own path in the new root, through an overlay whose
# upper layer is this check'"'"'s tmpfs: the install manifest cmake writes never
# reaches the real tree.
mkdir -p /tmp/repo-upper /tmp/repo-work "$r$repo"
mount -t overlay framlet-repo -o lowerdir=/mnt,upperdir=/tmp/repo-upper,workdir=/tmp/repo-work "$r$repo"
# What this image enables (mosquitto, postgresql, timers, ...) stays down.
for unit in mosquitto.service postgresql.service "$r"/etc/systemd/system/*.wants/*; do
  ln -sfn /dev/null "$r/etc/systemd/system/${unit##*/}"
done
mkdir "$r/.oldroot"
cd "$r"
pivot_root . .oldroot
cd /
umount -l /.oldroot
rmdir /.oldroot
# Without the capabilities that reach past the namespaces: kernel modules,
# the clock, raw I/O, the kernel log.
exec env -i container=framlet-check \
  setpriv --bounding-set -sys_module,-sys_time,-sys_rawio,-syslog,-wake_alarm,-block_suspend,-mac_admin,-mac_override \
  /lib/systemd/systemd --unit=basic.target < /dev/null
'

say "booting $(/lib/systemd/systemd --version | head -n 1) in new namespaces on an overlay of /"
mkdir "$cgroup"
(
  echo "$BASHPID" > "$cgroup/cgroup.procs"
  cd /
  # Should this script die unawares, unshare and with it PID 1 are killed too.
  exec setpriv --pdeathsig KILL unshare --mount --uts --ipc --net --pid --cgroup --fork --kill-child=KILL \
    --propagation private -- bash -c "$stage" stage "$repo"
) &
unshare_pid=$!
# PID 1 has pivoted into the overlay once it is systemd: only from then on
# does entering its namespaces not reach the host's root.
deadline=$((SECONDS + 30))
until [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2> /dev/null)" = systemd ]; do
  kill -0 "$unshare_pid" 2> /dev/null || fail "cannot boot a namespaced systemd: the namespaces' PID 1 exited (see the messages above)"
  [ "$SECONDS" -lt "$deadline" ] || fail "cannot boot a namespaced systemd: PID 1 did not exec systemd within 30 s"
  [ -n "$pid1" ] || pid1=$(tr -d ' ' < "/proc/$unshare_pid/task/$unshare_pid/children" 2> /dev/null) || true
  sleep 0.1
done

# inside CMD...: runs CMD in the throwaway system, as root.
inside() { nsenter -t "$pid1" -m -u -i -n -p -C -r -w -- "$@"; }
# in_time SECONDS CMD...: inside, with a limit on the time CMD may take.
in_time() {
  local limit=$1
  shift
  inside timeout "$limit" "$@"
}

state=""
deadline=$((SECONDS + 60))
while :; do
  kill -0 "$pid1" 2> /dev/null || fail "cannot boot a namespaced systemd: systemd exited (see the messages above)"
  state=$(in_time 30 systemctl is-system-running --wait 2> /dev/null) || true
  case "$state" in
    running) break ;;
    # "offline" until PID 1 has made /run/systemd/system, no answer until its bus is up.
    offline | initializing | starting | "") ;;
    *)
      in_time 10 systemctl --failed --no-pager >&2 || true
      fail "the namespaced systemd came up $state, not running"
      ;;
  esac
  [ "$SECONDS" -lt "$deadline" ] || fail "the namespaced systemd was not running within 60 s (state: ${state:-no answer})"
  sleep 0.2
done
booted=1
echo "  $state, $(in_time 10 systemctl show -p UserspaceTimestampMonotonic -p FinishTimestampMonotonic --value |
  paste -sd' ' | awk '{ printf "booted in %.1f s", ($2 - $1) / 1e6 }')"

# ---- the service ----
say "cmake --install $repo/build; systemd-sysusers zorvi-framlet.conf"
in_time 60 cmake --install "$repo/build" | indent
unit=/usr/local/lib/systemd/system/zorvi-framlet.service
verified=$(in_time 30 systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify has remarks on the unit: $verified"
in_time 30 systemd-sysusers zorvi-framlet.conf 2>&1 | indent
ids=$(in_time 10 id zorvi-framlet) || fail "systemd-sysusers made no user zorvi-framlet"
echo "  $ids, home $(in_time 10 getent passwd zorvi-framlet | cut -d: -f6)"
case "$ids" in *"(video)"*) ;; *) fail "zorvi-framlet is not in the group video" ;; esac

# write_config [STORAGE_DIR]: /etc/zorvi/framlet/config.yaml as the README has
# it installed, for the broker below and one test-pattern camera. The tmpfs
# under the overlay is small: low floors, so that the service records.
write_config() {
  {
    printf 'mqtt:\n  broker: 127.0.0.1:1883\n  client_id: framlet-systemd-check\n'
    [ -z "${1:-}" ] || printf 'storage:\n  dir: %s\n' "$1"
    printf 'retention:\n  min_free_mb: 64\n  stop_below_free_mb: 32\n'
    printf 'cameras:\n  - id: main\n    source: test\n'
  } | in_time 10 install -D -m 0640 -g zorvi-framlet /dev/stdin /etc/zorvi/framlet/config.yaml
}
say "the configuration, and mosquitto on the namespaces' 127.0.0.1:1883"
write_config
in_time 10 ls -l /etc/zorvi/framlet/config.yaml | indent
printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\nmax_packet_size 66560\n' |
  in_time 10 install -D -m 0644 /dev/stdin /run/framlet-check/mosquitto.conf
in_time 30 systemd-run --quiet --unit=framlet-check-broker mosquitto -c /run/framlet-check/mosquitto.conf
deadline=$((SECONDS + 20))
until in_time 5 mosquitto_pub -p 1883 -q 1 -t framlet-check/ping -m up 2> /dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "mosquitto did not listen on 127.0.0.1:1883 within 20 s"
  sleep 0.2
done

# log: what the service's latest start wrote to the journal.
log() { in_time 20 journalctl -q -o cat --no-pager "_SYSTEMD_INVOCATION_ID=$invocation"; }
# wait_log TEXT SECONDS: waits until the log holds TEXT; fails after SECONDS.
wait_log() {
  local deadline=$((SECONDS + $2))
  until log | grep -q -F "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no \"$1\" in the service's journal within $2 s"
    sleep 0.2
  done
}
# start_unit: starts zorvi-framlet and waits until it is connected to the broker.
start_unit() {
  in_time 30 systemctl daemon-reload
  in_time 60 systemctl start zorvi-framlet
  invocation=$(in_time 10 systemctl show -p InvocationID --value zorvi-framlet)
  main_pid=$(in_time 10 systemctl show -p MainPID --value zorvi-framlet)
  local deadline=$((SECONDS + 30))
  until log | grep -q "connected to MQTT broker"; do
    in_time 10 systemctl is-active -q zorvi-framlet || fail "zorvi-framlet did not stay up"
    [ "$SECONDS" -lt "$deadline" ] || fail "zorvi-framlet did not connect to the broker within 30 s"
    sleep 0.2
  done
}
# stop_unit: stops zorvi-framlet and checks that it went in order.
stop_unit() {
  in_time 120 systemctl stop zorvi-framlet || fail "systemctl stop zorvi-framlet failed"
  local result
  result=$(in_time 10 systemctl show -p Result -p ExecMainStatus zorvi-framlet | paste -sd' ')
  echo "  $result"
  [ "$result" = "Result=success ExecMainStatus=0" ] || fail "zorvi-framlet did not exit 0 on SIGTERM: $result"
  wait_log "framlet::app: stopped" 10
}

say "systemctl start zorvi-framlet"
start_unit
user=$(in_time 10 ps -o user:32= -p "$main_pid" | tr -d ' ')
echo "  pid $main_pid, user $user, groups $(in_time 10 ps -o supgrp:64= -p "$main_pid" | tr -d ' ')"
[ "$user" = zorvi-framlet ] || fail "the service runs as $user, not zorvi-framlet"

# request NAME PAYLOAD: publishes PAYLOAD on framlet/main/v1/request/NAME and
# prints the reply on framlet/main/v1/reply/NAME (nothing after 30 s).
request() {
  # shellcheck disable=SC2016
  in_time 40 sh -c 'mosquitto_sub -p 1883 -q 1 -C 1 -W 30 -t "framlet/main/v1/reply/$1" & sub=$!
    sleep 0.5
    mosquitto_pub -p 1883 -q 1 -t "framlet/main/v1/request/$1" -m "$2"
    wait "$sub"' request "$1" "$2" || true
}
# expect JSON JQ_TEST WHAT: fails with WHAT unless JQ_TEST holds for JSON.
expect() { jq -e "$2" > /dev/null 2>&1 <<< "$1" || fail "$3: ${1:-nothing}"; }

say "recording from the test pattern"
echo "-> framlet/main/v1/request/check-start"
reply=$(request check-start '{"command":"start","recording_id":"r1"}')
echo "<- $reply"
expect "$reply" '.ok == true and .result.recording_id == "r1"' "the start was not taken"
sleep 4
echo "-> framlet/main/v1/request/check-stop"
reply=$(request check-stop '{"command":"stop"}')
echo "<- $reply"
expect "$reply" '.ok == true and .result.end_reason == "stopped" and .result.file == "r1.mp4"' "the stop did not finalise r1"

say "the stored files"
store=/var/lib/zorvi/framlet
in_time 10 ls -la "$store/main" | indent
for f in "$store" "$store/main" "$store/main/r1.mp4" "$store/main/r1.jpg" "$store/main/r1.json"; do
  perms=$(in_time 10 stat -c '%U %G %A' "$f") || fail "$f is missing"
  case "$perms" in
    "zorvi-framlet zorvi-framlet "*---) ;;
    *) fail "$f is $perms: not the service's, or open to others" ;;
  esac
done
sidecar=$(in_time 10 cat "$store/main/r1.json")
expect "$sidecar" '.recording_id == "r1" and .end_reason == "stopped" and .file == "r1.mp4" and .duration_ms > 0' \
  "the sidecar does not describe r1"
echo "  sidecar: $(jq -c . <<< "$sidecar")"
probe=$(in_time 30 ffprobe -v error -show_entries format=duration:stream=codec_name,width,height \
  -of default=noprint_wrappers=1 "$store/main/r1.mp4") || fail "ffprobe cannot read r1.mp4"
echo "  ffprobe: $(paste -sd' ' <<< "$probe")"
duration=$(sed -n 's/^duration=//p' <<< "$probe")
awk -v d="$duration" 'BEGIN { exit !(d > 1) }' || fail "r1.mp4 lasts ${duration:-no time}, not the seconds recorded"

say "where the running service can write"
# as_service CMD...: CMD as the service's user and groups, in the service's
# own mount namespace: its mounts and credentials, not its system-call filter.
as_service() {
  in_time 180 nsenter -t "$main_pid" -m -- setpriv --reuid=zorvi-framlet --regid=zorvi-framlet --init-groups "$@"
}
# Every directory and file access(2) finds writable; /proc is not storage.
writable=$(as_service find / -path /proc -prune -o \( -type d -o -type f \) -writable -print 2> /dev/null) || true
outside=$(grep -v -x -e "$store" -e "$store/.*" -e /tmp -e /var/tmp <<< "$writable") || true
[ -z "$outside" ] || fail "the service can write outside $store: $(paste -sd' ' <<< "$outside")"
grep -q -x "$store/main" <<< "$writable" || fail "the probe cannot write in $store/main, so it does not see what the service sees"
# Its /tmp and /var/tmp are its own: what it leaves there nobody else sees.
for dir in /tmp /var/tmp; do
  as_service touch "$dir/framlet-check-probe"
  ! in_time 10 test -e "$dir/framlet-check-probe" || fail "the service's $dir is the system's"
done
echo "  $(grep -c . <<< "$writable") paths, all in $store or in the service's own /tmp and /var/tmp"

say "systemctl stop zorvi-framlet"
stop_unit
# A sandbox that refuses the service something shows as a complaint in its log.
complaints=$(log | grep -E ' (WARN|ERROR) ' | grep -v "using ffmpeg's test pattern") || true
[ -z "$complaints" ] || fail "the service complained under the sandbox: $complaints"
log | sed -n '/received SIGTERM/,$p' | indent
status=$(in_time 15 mosquitto_sub -p 1883 -C 1 -W 10 -t framlet/service/status) || true
echo "  framlet/service/status: $status"
expect "$status" '.connected == false and (.version | type) == "string"' "the retained service status is not the ordered offline one"

say "storage.dir /srv/recordings, with the drop-in ReadWritePaths=/srv/recordings"
in_time 10 install -d -o zorvi-framlet -g zorvi-framlet -m 0750 /srv/recordings
printf '[Service]\nReadWritePaths=/srv/recordings\n' |
  in_time 10 install -D -m 0644 /dev/stdin /etc/systemd/system/zorvi-framlet.service.d/storage.conf
write_config /srv/recordings
start_unit
echo "-> framlet/main/v1/request/check-status"
reply=$(request check-status '{"command":"status"}')
echo "<- $reply"
expect "$reply" '.ok == true and .result.storage.dir == "/srv/recordings"' "the service does not store in /srv/recordings"
in_time 10 test -d /srv/recordings/main || fail "the service made no /srv/recordings/main"
stop_unit

say "systemd-analyze security --offline=true $unit"
exposure_ok=1
analysis=$(in_time 60 systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" 2>&1) || exposure_ok=0
grep -e '^✗' -e 'Overall exposure' <<< "$analysis" | indent
[ "$exposure_ok" = 1 ] || fail "the unit's exposure is above 2.0 (or systemd-analyze failed)"

say "systemd-check: OK"
