#!/usr/bin/env bash
# Installs the Debian 12 packages Quorvel needs; only missing ones are installed, so it is
# safe to run repeatedly.
#   scripts/setup.sh run    what building and running the application needs
#   scripts/setup.sh test   that, plus what the tests, fuzzers and benchmarks add, and the
#                           extra locales the number-format tests run under
#   scripts/setup.sh --list run|test
#                           prints the packages of that list, one a line, and installs nothing
set -euo pipefail

LIST=false
if [ "${1:-}" = --list ]; then LIST=true; shift; fi
MODE=${1:-run}
case "$MODE" in
  run|test) ;;
  *) echo "usage: $0 [--list] run|test" >&2; exit 2 ;;
esac

RUN_PACKAGES=(
  # compiler and build
  build-essential cmake ninja-build pkg-config
  # Qt 6 (Core, Network, Gui, Widgets, OpenGL widgets) and coroutines
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qcoro-qt6-dev
  # HTTPS client of the update services (libcurl, OpenSSL to see the server's TLS close,
  # zlib to undo content codings; libcurl's package only suggests zlib's)
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  # charts: Dear ImGui with its OpenGL3 backend, fontconfig to find the desktop font
  libimgui-dev libgl-dev libfontconfig-dev
  # firmware updates are written by dfu-util
  dfu-util
  # a file chooser given up is taken off the X display through its connection
  libxcb1-dev
)

TEST_PACKAGES=(
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (clang with libFuzzer)
  clang libclang-rt-14-dev
  # GL tests and screenshots under a virtual X server
  xvfb xauth libgl1-mesa-dri
  # keys pressed on the virtual display as a user presses them (XTEST)
  libxcb-xtest0-dev
  # test helpers: TLS certificates for the loopback HTTPS responder, scripted fakes and
  # the calibration reference, extra locales
  openssl python3 locales
)

PACKAGES=("${RUN_PACKAGES[@]}")
if [ "$MODE" = test ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
if $LIST; then printf '%s\n' "${PACKAGES[@]}"; exit 0; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Installing needs root: without it and without sudo, say what would do it instead.
need_root() {
  [ -z "$SUDO" ] && return 0
  command -v sudo >/dev/null 2>&1 && return 0
  {
    echo "$0: $1 needs root, but this user is not root and sudo is not installed."
    echo "Run this script as root (for example: su -c 'bash $0 $MODE'), or install sudo, or run as root:"
    printf '  %s\n' "${@:2}"
  } >&2
  exit 1
}

if [ "${#missing[@]}" -gt 0 ]; then
  need_root "installing the missing packages (${missing[*]})" \
    "apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ "$MODE" = test ] || exit 0

# The number-format tests run under a comma-decimal locale (de_DE.UTF-8); the identity-key
# test runs under a single-byte Turkish locale, where the C library upper-cases 'i' to a
# dotted capital I.
have_locale() { locale -a 2>/dev/null | grep -qix "$1"; }
wanted=()
have_locale 'de_DE\.utf-\?8' || wanted+=("de_DE.UTF-8 UTF-8")
have_locale 'tr_TR\.iso88599' || wanted+=("tr_TR ISO-8859-9")
if [ "${#wanted[@]}" -gt 0 ] && [ -f /etc/locale.gen ]; then
  need_root "generating the missing locales (${wanted[*]})" \
    "$(printf "echo '%s' >> /etc/locale.gen && " "${wanted[@]}")locale-gen"
  for entry in "${wanted[@]}"; do
    pattern=$(printf '%s' "$entry" | sed 's/\./\\./g')
    $SUDO sed -i "s/^# *${pattern}\$/${entry}/" /etc/locale.gen
    grep -qx "$entry" /etc/locale.gen || echo "$entry" | $SUDO tee -a /etc/locale.gen >/dev/null
  done
  $SUDO locale-gen >/dev/null
fi
