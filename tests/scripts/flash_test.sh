#!/usr/bin/env bash
# make flash without a board says what to check, whether or not lsusb sees
# the debugger; it builds adcmon too (the next step reads the board with it)
# and installs lsusb's usbutils with the flashing tools. openocd, lsusb,
# cmake and dpkg-query stand in; the image is the real one.
# Usage: flash_test.sh SOURCE_DIR ELF WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$3"
elf=$2
mkdir -p "$work/tree/build/firmware"
ln -s "$elf" "$work/tree/build/firmware/adcstream.elf"
stub openocd 'echo "Error: open failed" >&2; echo "Error: OpenOCD init failed" >&2; exit 1'

check() {  # LSUSB_BODY EXPECTED_FIRST_WORDS
  stub lsusb "$1"
  status=0
  bash "$work/tree/scripts/flash" > "$work/stdout" 2> "$work/stderr" || status=$?
  echo "--- stderr"; cat "$work/stderr"
  (( status == 1 )) || fail "exit $status"
  grep -q "$2" "$work/stderr" || fail "not said: $2"
  for advice in "USB cable" "lsusb -d 1cbe:00fd" "udev rule" "dialout"; do
    grep -q "$advice" "$work/stderr" || fail "no advice on: $advice"
  done
}
check 'exit 1' "no LaunchPad on USB: lsusb lists no 1cbe:00fd"
check 'echo "Bus 001 Device 007: ID 1cbe:00fd Luminary Micro Inc. In-Circuit Debug Interface"' \
  "is on USB (1cbe:00fd), but openocd could not program it"
stub dpkg-query 'echo "install ok installed"'
stub cmake 'exit 0'
: > "$calls"
status=0
make --no-print-directory -C "$work/tree" flash > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- make flash: stderr"; cat "$work/stderr"
(( status == 2 )) || fail "make flash without a board: exit $status"
grep -q -- '--build --preset host --target adcmon$' "$calls" || fail "make flash does not build adcmon"
grep -q '^dpkg-query .*usbutils' "$calls" || fail "make flash does not install usbutils"
echo "flash: says what to check; make flash builds adcmon"
