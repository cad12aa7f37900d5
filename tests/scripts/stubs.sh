# Shared by the script tests: a scratch copy of the front door (Makefile and
# scripts/) and a directory of stand-in commands put first on PATH.
# Usage: source stubs.sh SOURCE_DIR WORKDIR
set -euo pipefail
source_dir=$1 work=$2
rm -rf "$work" && mkdir -p "$work/tree" "$work/bin"
cp "$source_dir/Makefile" "$work/tree/"
cp -r "$source_dir/scripts" "$work/tree/"
calls="$work/calls"
: > "$calls"
export PATH="$work/bin:$PATH"

# stub NAME BODY: a command that records its arguments in $calls, then runs BODY.
stub() {
  local name=$1 body=$2
  cat > "$work/bin/$name" <<SH
#!/usr/bin/env bash
echo "$name \$*" >> "$calls"
$body
SH
  chmod +x "$work/bin/$name"
}

fail() {
  echo "FAIL: $*"
  exit 1
}
