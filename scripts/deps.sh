#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Vestrak need.
# Only what is missing is installed; uses sudo when not root.
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config qt6-base-dev libqt6svg6-dev qt6-wayland
            libboost-dev libssl-dev libgl-dev)
TEST_PKGS=(libgtest-dev libgmock-dev libbenchmark-dev python3 clang libclang-rt-14-dev
           xvfb xauth trayer xdotool x11-utils imagemagick dbus chromium wrk nginx-light
           iproute2 util-linux procps python3-dbus python3-gi weston desktop-file-utils)

want=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--test" ]]; then want+=("${TEST_PKGS[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
