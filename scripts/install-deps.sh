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
  chromium
)
# Node.js for the browser test; a machine that has node already keeps its own
# (Debian's nodejs comes without npm).
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

sudo_cmd=""
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd="sudo"
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -y
  $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The browser test's node packages, as the lock file pins them; it uses the
# system's chromium, so nothing downloads a browser.
e2e_web="$(dirname "$0")/../tests/e2e/web"
if ! cmp -s "$e2e_web/package-lock.json" "$e2e_web/node_modules/.installed-lock.json"; then
  (cd "$e2e_web" && npm ci --no-audit --no-fund --loglevel=error &&
    cp package-lock.json node_modules/.installed-lock.json)
fi
