#!/usr/bin/env bash
# scripts/build's progress: a step that runs long says how far ninja has come
# on stderr while it runs (a line cut by the reader's timeout stays whole in
# the log), a failed step shows its log's end and fails, and make firmware
# says what it builds and prints the image's size table on stdout. cmake
# stands in; the image and arm-none-eabi-size are the real ones.
# Usage: build_test.sh SOURCE_DIR ELF WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$3"
elf=$2
mkdir -p "$work/tree/build/firmware"
ln -s "$elf" "$work/tree/build/firmware/adcstream.elf"
stub dpkg-query 'echo "install ok installed"'

# The host build: three steps over about 3 s, the second line written in two
# halves a second and a half apart.
stub cmake '[[ $* == *"--build --preset host"* ]] || exit 0
echo "[1/3] Building CXX object a.o"; sleep 1.2
printf "[2/3] Building CXX "; sleep 1.5; echo "object b.o"
echo "[3/3] Linking CXX executable vboard"
exit ${BUILD_EXIT:-0}'
status=0
ADCSTREAM_PROGRESS_SECONDS=1 bash "$work/tree/scripts/build" vboard > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- stderr"; cat "$work/stderr"
(( status == 0 )) || fail "exit $status"
[[ ! -s $work/stdout ]] || fail "output on stdout"
grep -qE '^build:   [0-9]+ s, [12] of 3 steps done$' "$work/stderr" || fail "no progress while the step ran"
printf '%s\n' "[1/3] Building CXX object a.o" "[2/3] Building CXX object b.o" "[3/3] Linking CXX executable vboard" |
  cmp -s - "$work/tree/build/logs/host.log" || { cat "$work/tree/build/logs/host.log"; fail "the log is not the build's output"; }

status=0
BUILD_EXIT=3 ADCSTREAM_PROGRESS_SECONDS=100 bash "$work/tree/scripts/build" vboard > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- stderr of a failed build"; cat "$work/stderr"
(( status == 1 )) || fail "a failed step: exit $status"
grep -q '^build: failed (exit 3); the end of build/logs/host.log:$' "$work/stderr" || fail "the failure not said"
grep -q '^\[3/3\] Linking CXX executable vboard$' "$work/stderr" || fail "the log's end not shown"

status=0
make --no-print-directory -C "$work/tree" firmware > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- make firmware: stdout"; cat "$work/stdout"; echo "--- stderr"; cat "$work/stderr"
(( status == 0 )) || fail "make firmware: exit $status"
grep -q '^build: the firmware (build/firmware/adcstream.elf)$' "$work/stderr" || fail "make firmware does not say what it builds"
grep -qE '^  \.text +[0-9]+ 0x[0-9a-f]{8}$' "$work/stdout" || fail "no section table on stdout"
grep -qE '^  flash [0-9]+ of 262144 bytes \([0-9.]+ %\), SRAM 512 of 32768 bytes' "$work/stdout" || fail "no totals on stdout"
grep -q '\.debug' "$work/stdout" && fail "debug sections in the table"
echo "build: progress during a long step, a failure's log, make firmware's size table"
