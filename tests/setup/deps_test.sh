#!/usr/bin/env bash
# `make deps` on a machine with nothing installed: stand-in dpkg-query reports every package
# missing and a stand-in apt-get records its calls. Every package of packages.txt must reach one
# install call, and the step must succeed.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat > "$work/bin/apt-get" <<'STUB'
#!/bin/sh
printf '%s\n' "$*" >> "$APT_LOG"
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

export APT_LOG=$work/apt.log
unset MAKEFLAGS MAKELEVEL MFLAGS
PATH="$work/bin:$PATH" make -s -C "$src" deps SUDO= DEPS_LOCK="$work/lock" > "$work/out" 2>&1 || {
    cat "$work/out"; echo "FAIL: make deps exited non-zero"; exit 1; }
if grep -q 'not found' "$work/out"; then
    cat "$work/out"; echo "FAIL: a package name was run as a command"; exit 1
fi

installs=$(grep -c '^install ' "$APT_LOG" || true)
[ "$installs" = 1 ] || { cat "$APT_LOG"; echo "FAIL: $installs install calls, want 1"; exit 1; }
grep -qx 'update -qq' "$APT_LOG" || { cat "$APT_LOG"; echo "FAIL: no apt-get update"; exit 1; }

wanted=$(grep -v '^\s*#' "$src/packages.txt" | grep -v '^\s*$' | sort -u)
got=$(grep '^install ' "$APT_LOG" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' | sort -u)
if [ "$wanted" != "$got" ]; then
    diff <(echo "$wanted") <(echo "$got") || true
    echo "FAIL: the install call does not name exactly the packages of packages.txt"; exit 1
fi
echo "1 passed, 0 failed"
