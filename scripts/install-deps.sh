#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian's packages.
# Idempotent: packages already present are skipped by apt-get.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libboost-dev
  nlohmann-json3-dev
  libmsgpack-cxx-dev
  libssl-dev
  libxxhash-dev
  libre2-dev
  libfmt-dev
  libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd="sudo"
fi

export DEBIAN_FRONTEND=noninteractive
$sudo_cmd apt-get update -y
$sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
