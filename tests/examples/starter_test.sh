#!/usr/bin/env bash
# The starter project copied out of the repository, built there with its one
# command, and its scenario run on the board, with the board's shortcuts and
# without (--no-skip): both pass with the same serial bytes. Prints the time
# from the copy to the first passing scenario.
# Usage: starter_test.sh STARTER_DIR VBOARD
set -euo pipefail

starter=$1 vboard=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/starter-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
case $work in "$(cd "$starter/../.." && pwd)"/*) echo "FAIL: scratch folder $work is inside the repository"; exit 1 ;; esac

started=$(date +%s.%N)
# What a user copies: the folder, without a build tree a developer may have left in it.
cp -r "$starter" "$work/starter"
rm -rf "$work/starter/build"
cd "$work/starter"
if ! cmake --workflow --preset starter > build.log 2>&1; then
  echo "FAIL: cmake --workflow --preset starter:"; tail -n 30 build.log; exit 1
fi
[[ -f build/starter.elf ]] || { echo "FAIL: no build/starter.elf"; exit 1; }

status=0
"$vboard" --serial file:fast.serial --scenario starter.yaml build/starter.elf 2> fast.err || status=$?
finished=$(date +%s.%N)
cat fast.err
[[ $status -eq 0 ]] || { echo "FAIL: the scenario with the board's shortcuts (exit $status)"; exit 1; }
awk -v a="$started" -v b="$finished" 'BEGIN { printf "starter: copy, build and first passing scenario in %.2f s\n", b - a }'

status=0
"$vboard" --serial file:stepped.serial --no-skip --scenario starter.yaml build/starter.elf 2> stepped.err || status=$?
cat stepped.err
[[ $status -eq 0 ]] || { echo "FAIL: the scenario stepped (--no-skip) (exit $status)"; exit 1; }
cmp fast.serial stepped.serial || { echo "FAIL: --no-skip sent other bytes"; exit 1; }
# The passing line names the virtual time it ended at: the same both ways.
[[ $(grep -o 'at t=[0-9.]* s' fast.err) == "$(grep -o 'at t=[0-9.]* s' stepped.err)" ]] ||
  { echo "FAIL: the scenario ended at another time stepped"; exit 1; }

# The stack's own NOLOAD section ends at the initial SP: the high-water mark
# looks below it, down to .bss, and sees what main and SysTick used.
"$vboard" --serial file:/dev/null --time 1 --report build/starter.elf 2> report.err ||
  { echo "FAIL: a run with --report"; cat report.err; exit 1; }
stack=$(sed -n 's/.*"stack_bytes":\([0-9]*\).*/\1/p' report.err)
[[ -n $stack && $stack -gt 0 && $stack -lt 4096 ]] || { echo "FAIL: stack high-water mark '$stack'"; cat report.err; exit 1; }
echo "starter: stack high-water mark $stack bytes"

# The .bin and .hex beside the ELF are refused, each saying the board takes the ELF.
for other in bin hex; do
  status=0
  "$vboard" "build/starter.$other" 2> refused.err || status=$?
  [[ $status -eq 2 ]] || { echo "FAIL: build/starter.$other: exit $status, not 2"; cat refused.err; exit 1; }
  grep -q "the board takes an ELF executable" refused.err || { echo "FAIL: build/starter.$other:"; cat refused.err; exit 1; }
done
echo "starter: passed"
