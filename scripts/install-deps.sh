#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, run and test
# Tavrel. Idempotent: packages already present are skipped by apt, and the
# UI's node modules are only installed when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  clang libclang-rt-14-dev
  clang-16 libclang-rt-16-dev
  libboost1.81-dev libboost-program-options1.81-dev libssl-dev zlib1g-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-websockets-dev
  libqt6webenginecore6-bin libqt6svg6
  libbrotli-dev libzip-dev zipcmp zipmerge ziptool
  qtkeychain-qt6-dev gnome-keyring libsecret-tools dbus
  xvfb xauth trayer x11-utils xdotool imagemagick fonts-wqy-microhei fonts-dejavu-core
  chromium
  iproute2 iputils-ping wireguard-go wireguard-tools openresolv v2ray util-linux
  dbus-daemon gnome-keyring libsecret-tools
  python3 python3-cryptography unzip openssl procps psmisc
)

missing=()
for p in "${packages[@]}"; do
  # The status is read whole before it is compared: a reader that stops at
  # its first match would end the writer by a closed pipe, which pipefail
  # counts as a failure.
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
# The machine image may already carry a newer Node.js than Debian's; only
# fall back to Debian's when there is none at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# UI dependencies (only once the UI project exists).
if [ -f shell/ui/package-lock.json ]; then
  stamp=shell/ui/node_modules/.lock-stamp
  if ! [ -f "$stamp" ] || ! cmp -s shell/ui/package-lock.json "$stamp"; then
    (cd shell/ui && npm ci --no-audit --no-fund)
    cp shell/ui/package-lock.json "$stamp"
  fi
fi
