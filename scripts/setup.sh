#!/usr/bin/env bash
# Installs every Debian package that building, running and testing zorvi-framlet needs:
# scripts/setup.sh [fuzz]; with "fuzz" also clang 16 and its fuzzer runtime (scripts/fuzz.sh).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libmosquitto-dev libyaml-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev
  mosquitto mosquitto-clients ffmpeg
  systemd jq  # scripts/systemd-check.sh
)
if [ "${1:-}" = fuzz ]; then packages+=(clang-16 libclang-rt-16-dev); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
