#!/usr/bin/env bash
# gdb-multiarch against the board running the firmware: break in print_UART,
# check its argument on two lines, detach, and let the board send the rest;
# a port probe before it leaves the board halted for it.
# Usage: print_uart_session.sh VBOARD ELF WORKDIR
set -euo pipefail

vboard=$1 elf=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cd "$work"

# Counts 1000, 2500, 4095 are sent as floor(4 count / 5): 800, 2000, 3276;
# after the last the board ends the run.
printf '1000\n2500\n4095\n' > counts.txt

# There before the loop below reads it: the board's shell makes it only once forked.
: > vboard.err
"$vboard" --gdb 0 --input counts:counts.txt --serial file:serial.out --no-realtime "$elf" 2> vboard.err &
board=$!
trap 'kill "$board" 2>/dev/null || true' EXIT

# The board names its port once it listens.
port=
for _ in $(seq 600); do
  port=$(sed -n 's/.*waiting for GDB on 127\.0\.0\.1:\([0-9]*\).*/\1/p' vboard.err)
  [[ -n $port ]] && break
  kill -0 "$board" 2>/dev/null || { echo "vboard ended before serving GDB:"; cat vboard.err; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { echo "vboard never named its GDB port:"; cat vboard.err; exit 1; }

# A port probe first: the board stays halted for the debugger that follows.
exec 3<>"/dev/tcp/127.0.0.1/$port"
exec 3>&-
for _ in $(seq 100); do
  grep -q 'closed without sending anything' vboard.err && break
  sleep 0.1
done

cat > session.gdb <<GDB
set pagination off
set confirm off
target remote 127.0.0.1:$port
break print_UART
continue
printf "first x=%u\n", x
continue
printf "second x=%u\n", x
delete
detach
GDB

status=0
timeout 120 gdb-multiarch --batch -nx -x session.gdb "$elf" > gdb.out 2>&1 || status=$?
cat gdb.out
[[ $status -eq 0 ]] || { echo "gdb-multiarch failed ($status)"; exit 1; }

board_status=0
timeout 120 tail --pid="$board" -f /dev/null || true
wait "$board" || board_status=$?
trap - EXIT
echo "--- vboard stderr (exit $board_status)"
cat vboard.err

fail=0
grep -q '^first x=800$' gdb.out || { echo "FAIL: first stop not print_UART(800)"; fail=1; }
grep -q '^second x=2000$' gdb.out || { echo "FAIL: second stop not print_UART(2000)"; fail=1; }
grep -q 'Breakpoint 1, print_UART' gdb.out || { echo "FAIL: no stop at the breakpoint"; fail=1; }
grep -q 'port probe?); the board stays halted' vboard.err || { echo "FAIL: the probe went unreported"; fail=1; }
grep -q 'detached; the board runs on' vboard.err || { echo "FAIL: the detach went unreported"; fail=1; }
expected=$(printf '800\n\r2000\n\r3276\n\r')
[[ "$(cat serial.out)" == "$expected" ]] || { echo "FAIL: serial line after detach:"; od -c serial.out; fail=1; }
[[ $board_status -eq 0 ]] || { echo "FAIL: vboard exit $board_status"; fail=1; }
exit $fail
