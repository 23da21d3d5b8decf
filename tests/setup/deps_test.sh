#!/usr/bin/env bash
# `make deps` and `make deps-extra` on a machine with nothing installed: stand-in dpkg-query reports
# every package missing and a stand-in apt-get records its calls. Every package of the lists must
# reach one install call, and the step must succeed.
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

# check_target <make target> <package list files...>: the target, on a machine with nothing
# installed, updates once and names exactly the packages of the lists in one install call.
check_target() {
    local target=$1; shift
    export APT_LOG=$work/apt-$target.log
    PATH="$work/bin:$PATH" make -s -C "$src" "$target" SUDO= DEPS_LOCK="$work/lock" > "$work/out" 2>&1 || {
        cat "$work/out"; echo "FAIL: make $target exited non-zero"; exit 1; }
    if grep -q 'not found' "$work/out"; then
        cat "$work/out"; echo "FAIL: a package name was run as a command"; exit 1
    fi
    local installs
    installs=$(grep -c '^install ' "$APT_LOG" || true)
    [ "$installs" = 1 ] || { cat "$APT_LOG"; echo "FAIL: make $target: $installs install calls, want 1"; exit 1; }
    grep -qx 'update -qq' "$APT_LOG" || { cat "$APT_LOG"; echo "FAIL: make $target: no apt-get update"; exit 1; }
    local wanted got
    wanted=$(cd "$src" && cat "$@" | grep -v '^\s*#' | grep -v '^\s*$' | sort -u)
    got=$(grep '^install ' "$APT_LOG" | tr ' ' '\n' | grep -v '^-' | grep -v '^install$' | sort -u)
    if [ "$wanted" != "$got" ]; then
        diff <(echo "$wanted") <(echo "$got") || true
        echo "FAIL: make $target does not install exactly the packages of $*"; exit 1
    fi
}

unset MAKEFLAGS MAKELEVEL MFLAGS
check_target deps packages.txt
check_target deps-extra packages.txt packages-extra.txt
echo "2 passed, 0 failed"
