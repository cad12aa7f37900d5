#!/usr/bin/env bash
# The board's own dump of a run, decoded by sigrok's UART decoder, must give
# back exactly the bytes the serial line carried. Exit 77 (skipped) without sigrok-cli.
# Usage: board_dump_decode.sh VBOARD ELF WORKDIR
set -euo pipefail

vboard=$1 elf=$2 work=$3
command -v sigrok-cli > /dev/null || { echo "sigrok-cli is not on PATH"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
cd "$work"

# Ending on a line keeps a frame cut off at the end (which sigrok would still
# report once its data bits are in) out of the comparison.
"$vboard" --lines 60 --input sine:3 --vcd run.vcd --serial file:serial.out --no-realtime "$elf"
sigrok-cli -I vcd -i run.vcd -P uart:rx=U0Tx:baudrate=9591 -B uart=rx > decoded.bin

sent=$(stat -c %s serial.out)
(( sent > 200 )) || { echo "FAIL: only $sent bytes on the serial line"; exit 1; }
cmp decoded.bin serial.out || { echo "FAIL: decoded bytes differ from the serial line"; exit 1; }
echo "sigrok decoded all $sent bytes"
