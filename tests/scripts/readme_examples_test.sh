#!/usr/bin/env bash
# Runs the README's example command lines of the virtual board, as written,
# from a scratch directory that sees the tree's build/, tests/ and docs/
# where the README's paths expect them. Those that need a terminal, a
# debugger or a board, or that nothing ends (no --lines, --time, check or
# counts: file), are listed as not run. Any example that fails fails the test.
#
#   readme_examples_test.sh SOURCE_DIR VBOARD FIRMWARE_DIR SCRATCH_DIR
set -uo pipefail

src=$1 vboard=$2 firmware_dir=$3 scratch=$4
rm -rf "$scratch" && mkdir -p "$scratch/build/host" || exit 1
ln -s "$firmware_dir" "$scratch/build/firmware" && ln -s "$vboard" "$scratch/build/host/vboard" &&
  ln -s "$src/tests" "$scratch/tests" && ln -s "$src/docs" "$scratch/docs" || exit 1

# Lines of the sh blocks and inline code spans that start with build/host/vboard,
# without a trailing comment.
examples=$(awk '
  /^```sh$/ { block = 1; next }
  /^```$/ { block = 0; next }
  block && /^build\/host\/vboard / { sub(/ +#.*$/, ""); print; next }
  !block {
    line = $0
    while (match(line, /`build\/host\/vboard [^`]*`/)) {
      print substr(line, RSTART + 1, RLENGTH - 2)
      line = substr(line, RSTART + RLENGTH)
    }
  }' "$src/README.md")

ran=0 failed=0
while IFS= read -r example; do
  [[ -n $example ]] || continue
  if [[ $example =~ (pty|--gdb|/dev/tty|\&$) ]] || ! [[ $example =~ (--lines|--time|--expect-text|--scenario|counts:) ]]; then
    echo "not run (a terminal, a debugger, a board, or no end): $example"
    continue
  fi
  if [[ $example == *genhtml* ]] && ! command -v genhtml > /dev/null; then
    echo "not run (genhtml, of lcov, is missing): $example"
    continue
  fi
  ran=$((ran + 1))
  (cd "$scratch" && timeout 120 bash -c "$example" > "$scratch/example.out" 2> "$scratch/example.err")
  status=$?
  if (( status != 0 )); then
    failed=$((failed + 1))
    echo "FAILED (exit $status): $example"
    tail -n 5 "$scratch/example.err" | sed 's/^/  /'
  else
    echo "ran: $example"
  fi
done <<< "$examples"

if (( ran == 0 )); then
  echo "no example of the README was run: has its layout changed?"
  exit 1
fi
echo "$ran examples ran, $failed failed"
(( failed == 0 ))
