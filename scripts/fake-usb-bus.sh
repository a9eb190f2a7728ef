#!/usr/bin/env bash
# Plugs a simulated scanner's pseudo-terminal into a fake USB bus that Quorvel reads when it
# runs with QUORVEL_TEST_USB_ROOT set to the same folder (for trying the application without
# hardware, and for its tests; real devices are never looked at then), or unplugs it.
#
#   scripts/fake-usb-bus.sh ROOT TTY FAMILY SERIAL PTY    plug in, or plug back in
#   scripts/fake-usb-bus.sh --unplug ROOT TTY             unplug
#     ROOT    the folder given as QUORVEL_TEST_USB_ROOT (made when missing)
#     TTY     the device name to show, e.g. ttyACM0
#     FAMILY  tm40 or tm50
#     SERIAL  the USB serial number, e.g. SIM0001
#     PTY     the pseudo-terminal scanner-sim printed, e.g. /dev/pts/3
#
# A plug of a TTY that is already plugged in points it at the new PTY, as after the
# simulator's "replug". An unplug removes the device and its link, as the kernel does.
set -euo pipefail
usage() { sed -n '2,15p' "$0" >&2; exit 2; }
check_tty() {
  case "$1" in
    ttyACM*|ttyUSB*) ;;
    *) echo "TTY must be ttyACM<n> or ttyUSB<n>, not $1" >&2; exit 2 ;;
  esac
}

if [ "${1-}" = --unplug ]; then
  [ $# -eq 3 ] || usage
  root=$2 tty=$3
  check_tty "$tty"
  # The tty's entry goes first and at once (renamed away, then removed), so a scan never
  # sees the device without its link.
  if [ -e "$root/sys/class/tty/$tty" ]; then
    gone=$(mktemp -d "$root/sys/class/tty/.gone-XXXXXX")
    mv -T "$root/sys/class/tty/$tty" "$gone/$tty"
    rm -rf "$gone"
  fi
  rm -f "$root/dev/$tty"
  rm -rf "$root/sys/devices/usb1/1-$tty"
  echo "$root/dev/$tty unplugged"
  exit 0
fi

[ $# -eq 5 ] || usage
root=$1 tty=$2 family=$3 serial=$4 pty=$5
case "$family" in
  tm40) product=1998 ;;
  tm50) product=1999 ;;
  *) echo "FAMILY must be tm40 or tm50, not $family" >&2; exit 2 ;;
esac
check_tty "$tty"
[ -e "$pty" ] || { echo "$pty does not exist" >&2; exit 2; }
# A program may scan the bus at any moment: every entry is made whole under a temporary name
# in its own folder and renamed into place, and the tty's entry, which makes the device
# visible, comes last, after its link and its USB device.
mkdir -p "$root/dev" "$root/sys/devices/usb1" "$root/sys/class/tty"
ln -sfn "$pty" "$root/dev/.$tty.new"
mv -Tf "$root/dev/.$tty.new" "$root/dev/$tty"

usb="$root/sys/devices/usb1/1-$tty"
new=$(mktemp -d "$root/sys/devices/usb1/.new-XXXXXX")
mkdir -p "$new/1-$tty:1.0/tty/$tty"
echo 1915 > "$new/idVendor"
echo "$product" > "$new/idProduct"
echo "$serial" > "$new/serial"
if [ -d "$usb" ]; then
  # Plugged in already: each attribute is replaced whole.
  for attribute in idVendor idProduct serial; do mv -f "$new/$attribute" "$usb/$attribute"; done
  rm -rf "$new"
else
  chmod 755 "$new"
  mv -T "$new" "$usb"
fi

if [ ! -L "$root/sys/class/tty/$tty/device" ]; then
  new=$(mktemp -d "$root/sys/class/tty/.new-XXXXXX")
  chmod 755 "$new"
  ln -s "../../../devices/usb1/1-$tty/1-$tty:1.0" "$new/device"
  rm -rf "$root/sys/class/tty/$tty"  # a folder left without its link
  mv -T "$new" "$root/sys/class/tty/$tty"
fi
echo "$root/dev/$tty -> $pty ($family, SN $serial)"
