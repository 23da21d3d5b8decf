#!/usr/bin/env bash
# `make run` typed by an ordinary user who may use sudo (uid 12345, also in group 12400), in a
# copy of the project's set-up files that the user owns. The user, its group and its sudo right
# exist only in this test's own mount namespace (passwd, group and sudoers mounted over), and so
# do the network beds (/run/netns). Stand-ins: dpkg-query reports one package missing, apt-get and
# cmake record who ran them, and cmake "builds" a stand-in tool that records who, where and with
# what it ran; devsim is the real one. Judged: only the package install and the bed went through
# sudo; the build ran as the user; the tool ran as the user, with the user's groups, environment
# and umask, inside the bed, and reached a simulated device; nothing in the user's folder is
# anyone else's afterwards, and no bed is left.
#
#   run_as_user_test.sh DEVSIM     (root needed; exits 77, skipped, without root, sudo or setpriv)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
devsim=${1:?usage: run_as_user_test.sh DEVSIM}
user_id=12345
team_id=12400

if [ "${RUN_AS_USER_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: root needed to make a user"; exit 77; }
  for c in sudo setpriv unshare ip; do
    command -v "$c" >/dev/null || { echo "SKIP: $c not installed"; exit 77; }
  done
  RUN_AS_USER_INSIDE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
fail() { echo "FAIL: $*"; exit 1; }

# The user, its team and its sudo right (without a password), in this namespace only.
mkdir "$work/etc" "$work/log" "$work/bin" "$work/home"
chmod 0777 "$work/log"
cp -p /etc/passwd /etc/group /etc/shadow "$work/etc/"
echo "jtuser:x:$user_id:$user_id::$work/home:/bin/sh" >>"$work/etc/passwd"
echo "jtuser:*:19000:0:99999:7:::" >>"$work/etc/shadow"
printf 'jtuser:x:%s:\njtteam:x:%s:jtuser\n' "$user_id" "$team_id" >>"$work/etc/group"
printf 'Defaults env_reset\nroot ALL=(ALL:ALL) ALL\njtuser ALL=(ALL:ALL) NOPASSWD: ALL\n' >"$work/etc/sudoers"
chmod 0440 "$work/etc/sudoers"
for f in passwd group shadow sudoers; do mount --bind "$work/etc/$f" "/etc/$f"; done
mkdir -p /run/netns
mount -t tmpfs -o size=64k,mode=0755 tmpfs /run/netns

# The project's set-up files, the user's.
mkdir -p "$work/home/jt/scripts" "$work/home/jt/tests/netbed"
cp "$src/Makefile" "$work/home/jt/"
cp "$src/scripts/run-tool.sh" "$src/scripts/run-tool-devices.txt" "$work/home/jt/scripts/"
cp "$src/tests/netbed/netbed.sh" "$work/home/jt/tests/netbed/"
echo jt-test-missing-package >"$work/home/jt/packages.txt"
chown -R "$user_id:$user_id" "$work/home"

# Stand-ins, first on the user's PATH; each line they log starts with the uid it ran as.
log=$work/log
cat >"$work/bin/sudo" <<STUB
#!/bin/sh
echo "\$(id -u) \$*" >>"$log/sudo"
exec /usr/bin/sudo "\$@"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
exit 1
STUB
cat >"$work/bin/apt-get" <<STUB
#!/bin/sh
echo "\$(id -u) \$*" >>"$log/apt-get"
STUB
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
echo "\$(id -u) \$*" >>"$log/cmake"
case "\$1" in
  -S) mkdir -p build && : >build/build.ninja ;;
  --build) mkdir -p build/app build/tests/devsim &&
           cp "$work/bin/tool" build/app/JTDeviceTool && ln -sf "$devsim" build/tests/devsim/devsim ;;
esac
STUB
# The tool: who, where, with what; writes its settings beside itself; reaches device 0's web API.
cat >"$work/bin/tool" <<STUB
#!/bin/bash
log=$log
STUB
cat >>"$work/bin/tool" <<'STUB'
{
  echo "ids $(id -u) $(id -g)"
  echo "groups $(id -G)"
  echo "net $(readlink /proc/self/ns/net)"
  echo "home $HOME"
  echo "user $USER $LOGNAME"
  echo "display $DISPLAY"
  echo "umask $(umask)"
  ip -o -4 addr show | awk '{print "addr", $4}'
  end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    if timeout 1 bash -c 'exec 3<>/dev/tcp/10.77.1.1/80' 2>/dev/null; then echo "device reached"; break; fi
    sleep 0.1
  done
} >"$log/tool"
echo "<Config/>" >"$(dirname "$0")/config.xml"
STUB
chmod 0755 "$work/bin/"*

host_net=$(readlink /proc/self/ns/net)
beds_before=$(ip netns list | wc -l)
started=$(date +%s.%N)
setpriv --reuid=$user_id --regid=$user_id --groups=$user_id,$team_id -- \
  env -i PATH="$work/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" HOME="$work/home" USER=jtuser \
  LOGNAME=jtuser DISPLAY=:42 JOBS=1 \
  sh -c 'umask 0002; exec make -s -C "$1" run' sh "$work/home/jt" >"$work/log/make" 2>&1 ||
  { cat "$work/log/make"; fail "make run exited non-zero"; }
ended=$(date +%s.%N)
cat "$work/log/make"

# Through sudo: the package install and the bed, nothing else.
show() { echo "--- $1"; cat "$work/log/$1" 2>/dev/null || true; }
[ "$(grep -c '^[0-9][0-9]* ' "$work/log/sudo")" = 2 ] || { show sudo; fail "want 2 sudo calls"; }
grep -q "^$user_id flock " "$work/log/sudo" || { show sudo; fail "no sudo for the install"; }
grep -q "^$user_id -E $work/home/jt/tests/netbed/netbed.sh run-tool --as $user_id:$user_id:$user_id,$team_id " \
  "$work/log/sudo" || { show sudo; fail "no sudo for the bed, as the user"; }
grep -q '^0 install .*jt-test-missing-package' "$work/log/apt-get" || { show apt-get; fail "install not as root"; }
[ "$(grep -c "^$user_id " "$work/log/cmake")" = 2 ] && ! grep -qv "^$user_id " "$work/log/cmake" ||
  { show cmake; fail "the configure and the build must run as the user"; }

# The tool, as the user in the bed.
t=$work/log/tool
[ -s "$t" ] || fail "the tool did not run"
show tool
grep -qx "ids $user_id $user_id" "$t" || fail "the tool did not run as the user"
grep -qx "groups $user_id $team_id" "$t" || fail "the tool lost the user's groups"
grep -q "^net " "$t" && ! grep -qx "net $host_net" "$t" || fail "the tool ran in the machine's own network"
grep -qx "addr 10.77.0.1/16" "$t" || fail "the tool is not on the bed's tool side"
grep -qx "device reached" "$t" || fail "devsim's device 0 was not reached"
grep -qx "home $work/home" "$t" || fail "the tool lost the user's home"
grep -qx "user jtuser jtuser" "$t" || fail "the tool lost the user's name"
grep -qx "display :42" "$t" || fail "the tool lost the display"
grep -qx "umask 0002" "$t" || fail "the tool lost the user's umask"

# Nothing of the user's is another's, and no bed is left.
others=$(find "$work/home" ! -user $user_id)
[ -z "$others" ] || { echo "$others"; fail "files in the user's folder that are not the user's"; }
[ -f "$work/home/jt/build/app/config.xml" ] || fail "the tool's settings were not written beside it"
[ "$(ip netns list | wc -l)" = "$beds_before" ] || { ip netns list; fail "a bed is left"; }
echo "make run as the user: $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.1f", b - a }') s"
echo "1 passed, 0 failed"
