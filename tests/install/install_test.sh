#!/usr/bin/env bash
# The installed tools, by MODE:
#   version  vboard and adcmon print "NAME VERSION" for --version; a write
#            that fails (a full disk, a closed stdout) is an error, for
#            --help too
#   files    `cmake --install` into a DESTDIR puts exactly the expected files
#            in Debian's places; the man pages render and list every option
#            of --help
#   deb      cpack's .deb names its package, version and shared-library
#            Depends, installs with dpkg into a scratch root against this
#            machine's packages, and the installed vboard runs the installed
#            firmware and the installed starter, copied out and built, passes
#            its scenario on it
# Usage: install_test.sh MODE SOURCE_DIR BUILD_DIR VERSION WORKDIR
set -euo pipefail
mode=$1 source_dir=$2 build_dir=$3 version=$4 work=$5
rm -rf "$work" && mkdir -p "$work"

fail() {
  echo "FAIL: $*"
  exit 1
}

# The files under /usr, relative to the root, sorted.
expected_files() {
  printf '%s\n' usr/bin/adcmon usr/bin/vboard usr/share/adcstream/adcstream.elf \
    usr/share/doc/adcstream/README.md usr/share/doc/adcstream/copyright \
    usr/share/doc/adcstream/docs/adcmon-web.png usr/share/doc/adcstream/docs/adcmon-web-noise.png \
    usr/share/doc/adcstream/docs/adcmon-web-phone.png \
    usr/share/man/man1/adcmon.1.gz usr/share/man/man1/vboard.1.gz
  (cd "$source_dir/examples" && find starter -path starter/build -prune -o -type f -print | sed 's|^|usr/share/doc/adcstream/examples/|')
}
files_under() {
  (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
}
check_files() {  # ROOT
  expected_files | LC_ALL=C sort > "$work/expected-files"
  files_under "$1" > "$work/files"
  diff "$work/expected-files" "$work/files" || fail "files installed under $1 (< expected, > installed)"
  for program in vboard adcmon; do
    [[ -x $1/usr/bin/$program ]] || fail "$program is not executable"
  done
}

# The output NAME VERSION: exit 0, one line on stdout, nothing on stderr.
check_version() {  # PROGRAM NAME
  local status=0
  "$1" --version > "$work/stdout" 2> "$work/stderr" || status=$?
  (( status == 0 )) || fail "$2 --version: exit $status"
  [[ $(cat "$work/stdout") == "$2 $version" ]] || fail "$2 --version printed: $(head -c 200 "$work/stdout")"
  [[ ! -s $work/stderr ]] || fail "$2 --version wrote on stderr: $(head -c 200 "$work/stderr")"
}

case $mode in
version)
  # program, its exit code for a failed write
  for entry in "vboard 3" "adcmon 7"; do
    read -r name code <<< "$entry"
    program=$build_dir/$name
    check_version "$program" "$name"
    for flag in --version --help; do
      status=0
      "$program" "$flag" > /dev/full 2> "$work/stderr" || status=$?
      (( status == code )) || fail "$name $flag on a full disk: exit $status, not $code"
      grep -q "^$name: cannot write to standard output" "$work/stderr" || fail "$name $flag on a full disk said: $(cat "$work/stderr")"
      status=0
      "$program" "$flag" >&- 2> "$work/stderr" || status=$?
      (( status == code )) || fail "$name $flag with stdout closed: exit $status, not $code"
      grep -q "^$name: standard output is closed" "$work/stderr" || fail "$name $flag with stdout closed said: $(cat "$work/stderr")"
    done
  done
  echo "--version: each program's name and $version; failed writes are errors"
  ;;
files)
  root=$work/root
  DESTDIR=$root cmake --install "$build_dir" --prefix /usr > "$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
  check_files "$root"
  for name in vboard adcmon; do
    page=$root/usr/share/man/man1/$name.1.gz
    gzip -t "$page" || fail "$page is not gzip'd"
    # One long line a paragraph, no hyphenation: every option whole.
    zcat "$page" | groff -man -Tascii -rLL=1000n -rHY=0 -ww -z 2> "$work/groff-warnings" ||
      fail "groff cannot render $page"
    [[ ! -s $work/groff-warnings ]] || fail "groff warns on $page: $(head -n 5 "$work/groff-warnings")"
    zcat "$page" | groff -man -Tascii -rLL=1000n -rHY=0 -P-cbou > "$work/$name.txt"
    grep -q "^NAME" "$work/$name.txt" && grep -q "^OPTIONS" "$work/$name.txt" || fail "$name.1: no NAME or OPTIONS section"
    grep -q "$name $version" "$work/$name.txt" || fail "$name.1 does not carry the version $version"
    "$build_dir/$name" --help | grep -oE '^ +(-[a-z],)?--[a-z][a-z0-9-]*' | grep -oE -- '--[a-z0-9-]+' > "$work/$name-options"
    (( $(wc -l < "$work/$name-options") >= 10 )) || fail "$name --help lists only $(wc -l < "$work/$name-options") options"
    while read -r option; do
      grep -qe "$option\b" "$work/$name.txt" || fail "$name.1 does not list $option"
    done < "$work/$name-options"
  done
  echo "install: $(wc -l < "$work/files") files in Debian's places; the man pages list every option"
  ;;
deb)
  cpack --config "$build_dir/CPackConfig.cmake" -B "$work/package" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
  debs=("$work"/package/*.deb)
  (( ${#debs[@]} == 1 )) && [[ -f ${debs[0]} ]] || fail "cpack made ${#debs[@]} .deb files"
  deb=${debs[0]}
  arch=$(dpkg --print-architecture)
  [[ $(basename "$deb") == "adcstream_${version}_$arch.deb" ]] || fail "package file name $(basename "$deb")"
  dpkg-deb -f "$deb" > "$work/control"
  echo "--- control"; cat "$work/control"
  field() { dpkg-deb -f "$deb" "$1"; }
  [[ $(field Package) == adcstream && $(field Version) == "$version" && $(field Architecture) == "$arch" ]] ||
    fail "control's Package, Version or Architecture"
  [[ -n $(field Maintainer) && -n $(field Description) ]] || fail "control has no Maintainer or Description"
  depends=$(field Depends)
  for library in libc6 libstdc++6 libunicorn2 libelf1 libdw1 libyaml-cpp0.7 libcairo2; do
    [[ ", $depends" == *", $library ("* ]] || fail "Depends lacks $library: $depends"
  done

  # A scratch dpkg database that holds this machine's records of the
  # packages the .deb depends on, so that dpkg checks their versions.
  root=$work/root admin=$work/admin
  mkdir -p "$root" "$admin/updates" "$admin/info"
  : > "$admin/available"
  : > "$admin/status"
  for name in $(tr ',' '\n' <<< "$depends" | sed 's/^ *//; s/[ (|].*//'); do
    dpkg-query -s "$name" >> "$admin/status" 2> /dev/null || fail "$name (in Depends) is not installed here"
    echo >> "$admin/status"
    : > "$admin/info/$(dpkg-query -W -f='${binary:Package}' "$name").list"
  done
  # --path-include undoes a path-exclude of the system's dpkg.cfg.d (docs, man pages).
  dpkg --instdir="$root" --admindir="$admin" --log="$work/dpkg.log" --path-include='*' -i "$deb" \
    > "$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
  [[ $(dpkg-query --admindir="$admin" -W -f='${Status}' adcstream) == "install ok installed" ]] ||
    { cat "$work/dpkg.out"; fail "dpkg did not configure adcstream"; }
  check_files "$root"
  check_version "$root/usr/bin/vboard" vboard
  check_version "$root/usr/bin/adcmon" adcmon
  # Mid-scale, three lines: count 2048 x 0.8.
  "$root/usr/bin/vboard" --no-realtime --input const:1.65 --lines 3 "$root/usr/share/adcstream/adcstream.elf" \
    > "$work/stream" 2> "$work/vboard.err" || fail "the installed vboard: exit $?: $(cat "$work/vboard.err")"
  printf '1638\n\r1638\n\r1638\n\r' | cmp -s - "$work/stream" || { od -c "$work/stream" | head; fail "the installed vboard's stream"; }
  # A user's first hour: the installed starter, copied out, built with its one
  # command, passes its scenario on the installed board.
  cp -r "$root/usr/share/doc/adcstream/examples/starter" "$work/my-starter"
  (cd "$work/my-starter" && cmake --workflow --preset starter > "$work/starter-build.log" 2>&1) ||
    { tail -n 30 "$work/starter-build.log"; fail "the installed starter does not build"; }
  (cd "$work/my-starter" && "$root/usr/bin/vboard" --serial file:/dev/null --scenario starter.yaml build/starter.elf) \
    2> "$work/starter.err" || { cat "$work/starter.err"; fail "the installed starter's scenario on the installed vboard"; }
  grep -q 'passed' "$work/starter.err" || fail "the starter's scenario said: $(head -c 300 "$work/starter.err")"
  echo "deb: $(basename "$deb") installs ($(du -k "$deb" | cut -f1) KiB), its vboard runs its firmware, and its starter passes its scenario on it"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
