#!/usr/bin/env bash
# Installing system-wide is announced in one line (what and why) before
# apt-get runs, and apt-get's chatter stays off stdout; nothing happens when
# all is there. Each set holds what its targets need and no more: make run's
# no browser, debugger or coverage tool. dpkg-query, sudo and apt-get stand in.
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
# option, packages it installs, packages it leaves out (nothing installed yet)
stub dpkg-query 'exit 1'
sets=(
  --run "cmake g++ gcc-arm-none-eabi libunicorn-dev libgtest-dev libjs-dygraphs"
        "chromium python3-selenium clang lcov gdb-multiarch sigrok-cli help2man openocd usbutils"
  ""    "cmake libunicorn-dev chromium chromium-driver python3-selenium clang lcov gdb-multiarch sigrok-cli help2man groff-base dpkg-dev file"
        "openocd lm4flash usbutils"
  --flash "cmake libunicorn-dev openocd lm4flash usbutils"
          "chromium clang lcov help2man"
  --package "cmake libunicorn-dev help2man dpkg-dev file"
            "chromium python3-selenium clang lcov gdb-multiarch sigrok-cli groff-base mosquitto openocd"
)
for (( i = 0; i < ${#sets[@]}; i += 3 )); do
  option=${sets[i]}
  : > "$calls"
  bash "$work/tree/scripts/install-deps" $option > /dev/null 2> "$work/stderr" || fail "$option: exit $?"
  installed=" $(grep '^apt-get install ' "$calls") "
  for p in ${sets[i + 1]}; do [[ $installed == *" $p "* ]] || fail "${option:-the default} does not install $p"; done
  for p in ${sets[i + 2]}; do [[ $installed == *" $p "* ]] && fail "${option:-the default} installs $p"; done
done
status=0
bash "$work/tree/scripts/install-deps" --bogus > /dev/null 2> "$work/stderr" || status=$?
(( status == 2 )) && grep -q -- '--bogus' "$work/stderr" || fail "an unknown option: exit $status, $(cat "$work/stderr")"
echo "install-deps: announced, then installed, stdout clean; each set what its targets need"
