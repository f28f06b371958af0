#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Vestrak need; --package adds
# what building the Debian package needs, --test adds that and what the tests need.
# Only what is missing is installed; uses sudo when not root. Every name exists on Debian 12
# (bookworm) and 13 (trixie); libclang-rt-dev follows the release's own clang (14 or 19), and
# llvm brings its llvm-symbolizer, without which the sanitizers' reports have no function names
# and no suppression by name can match (Debian 13's clang does not pull it in).
set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-svg-dev
            libboost-dev libssl-dev libgl-dev qt6-wayland libxcb1-dev)
PACKAGE_PKGS=(dpkg-dev file)
TEST_PKGS=(libgtest-dev libgmock-dev python3 tzdata clang libclang-rt-dev llvm
           xvfb xauth trayer xdotool x11-utils imagemagick dbus chromium firefox-esr libnss3-tools openssl
           wrk nginx-light strace systemd
           iproute2 util-linux mount procps python3-dbus python3-gi lintian desktop-file-utils weston
           lxqt-panel lxpanel dunst)

want=("${BUILD_PKGS[@]}")
case "${1:-}" in
  --package) want+=("${PACKAGE_PKGS[@]}") ;;
  --test) want+=("${PACKAGE_PKGS[@]}" "${TEST_PKGS[@]}") ;;
esac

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
