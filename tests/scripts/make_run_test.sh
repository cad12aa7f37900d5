#!/usr/bin/env bash
# make run builds only the firmware image and the virtual board, says what it
# does on stderr, and puts nothing but the stream on stdout. cmake stands in
# (noisy on stdout, as ninja is); the board and the image are the real ones.
# Usage: make_run_test.sh SOURCE_DIR VBOARD ELF WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$4"
vboard=$2 elf=$3

stub dpkg-query 'echo "install ok installed"'
stub cmake 'echo "ninja: no work to do."; echo "[1/1] Linking CXX executable vboard"'
mkdir -p "$work/tree/build/host" "$work/tree/build/firmware"
ln -s "$vboard" "$work/tree/build/host/vboard"
ln -s "$elf" "$work/tree/build/firmware/adcstream.elf"

args=(--input const:1.65 --lines 3 --no-realtime)
"$vboard" "${args[@]}" "$elf" > "$work/expected" 2>/dev/null
status=0
make --no-print-directory -C "$work/tree" run VBOARD_ARGS="${args[*]}" > "$work/stdout" 2> "$work/stderr" || status=$?
echo "--- stderr"; cat "$work/stderr"; echo "--- cmake calls"; cat "$calls"

(( status == 0 )) || fail "make run exit $status"
cmp -s "$work/stdout" "$work/expected" || { od -c "$work/stdout" | head; fail "stdout is not just the stream"; }
grep -q -- '--build --preset firmware --target adcstream$' "$calls" || fail "the firmware image was not built"
grep -q -- '--build --preset host --target vboard$' "$calls" || fail "the virtual board was not built"
grep -v -- '--target' "$calls" | grep -q -- '--build' && fail "a build of every target"
(( $(wc -l < "$work/stderr") <= 6 )) || fail "more than a few lines of progress"
grep -q '^build: ' "$work/stderr" || fail "no progress on stderr"
echo "make run: the stream alone on stdout, two targets built"
