#!/usr/bin/env bash
# Installing system-wide is announced in one line (what and why) before
# apt-get runs, and apt-get's chatter stays off stdout; nothing happens when
# all is there. dpkg-query, sudo and apt-get stand in.
# Usage: install_deps_test.sh SOURCE_DIR WORKDIR
source "$(dirname "$0")/stubs.sh" "$1" "$2"
stub sudo 'exec "$@"'
stub apt-get 'echo "Reading package lists... Done"'

stub dpkg-query 'echo "install ok installed"'
bash "$work/tree/scripts/install-deps" > "$work/stdout" 2> "$work/stderr" || fail "exit $? with all installed"
[[ ! -s $work/stdout && ! -s $work/stderr ]] || fail "output with all installed"
grep -q '^apt-get' "$calls" && fail "apt-get ran with all installed"

stub dpkg-query '[[ $* == *libelf-dev* || $* == *lm4flash* ]] || echo "install ok installed"'
for flash in "" --flash; do
  : > "$calls"
  bash "$work/tree/scripts/install-deps" $flash > "$work/stdout" 2> "$work/stderr" || fail "exit $?"
  echo "--- stderr ($flash)"; cat "$work/stderr"
  [[ ! -s $work/stdout ]] || fail "apt-get's output on stdout"
  first=$(head -n 1 "$work/stderr")
  [[ $first == "install-deps: installing "*" system-wide "*", because "* ]] || fail "not announced first: $first"
  [[ $first == *libelf-dev* ]] || fail "the announcement does not name the package"
  [[ -z $flash || $first == *lm4flash*"make flash"* || $first == *"make flash"*lm4flash* ]] || fail "no reason for the flash tools"
  grep -q '^apt-get install .*libelf-dev' "$calls" || fail "libelf-dev not installed"
done
echo "install-deps: announced, then installed, stdout clean"
