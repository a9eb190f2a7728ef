#!/usr/bin/env bash
# Installs the Debian 12 packages Quorvel needs to build, test and run.
# Only packages that are missing are installed; safe to run repeatedly.
set -euo pipefail

PACKAGES=(
  # build and tests
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  # Qt 6 and coroutines
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev libqt6network6 qcoro-qt6-dev
  # charts
  libimgui-dev libstb-dev libgl-dev
  # devices
  libudev-dev dfu-util
  # headless GL for tests and screenshots
  xvfb xauth libgl1-mesa-dri
  # test helpers (TLS responder certificates, scripted fakes)
  openssl python3 locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The number-format tests run under a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [ -f /etc/locale.gen ]; then
    $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  fi
fi
