#!/usr/bin/env bash
# Network test bed: private namespaces joined by veth pairs, so that searches, multicast and
# broadcast never reach the machine's own interfaces.
#
#   tool side     ns jtb<ID>t, if jtb<ID>t, 10.77.0.1/16, fe80::1/64
#   device side   ns jtb<ID>d, if jtb<ID>d, 10.77.0.2/16, fe80::2/64 (devsim adds its devices here)
# and with two links (`up ID 2`) a second device link, as on a tool with two camera LANs:
#   tool side     if jtb<ID>u, 10.79.0.1/16, fe80::1/64
#   device side 2 ns jtb<ID>e, if jtb<ID>e, 10.79.0.2/16, fe80::2/64
#
# Like a camera LAN, there is no default route and no route for the limited broadcast: a search
# must pick its interfaces itself. The one-link bed routes 224.0.0.0/4 over its veth (as a default
# route would); the two-link bed has no multicast route on the tool side at all, so multicast has
# to name its interface. Names carry ID (default: the caller's pid), so concurrent runs never
# collide; the subnets repeat, which is fine because each bed lives in its own namespaces.
#
# Usage:
#   netbed.sh up [ID] [LINKS]         create a bed (1 or 2 device links), print its NETBED_* variables
#   netbed.sh neigh ID LINK A.B.C.D N permanent tool-side neighbour entries for N device addresses
#                                     from A.B.C.D on LINK (1 or 2): the kernel's neighbour table is
#                                     shared by every namespace and holds 1,024 entries by default
#   netbed.sh down ID                 stop what runs inside, delete the bed (idempotent)
#   netbed.sh exec ID tool|dev|dev2 CMD..  run CMD inside one side
#   netbed.sh guard ID                wait for EOF on stdin, then `down ID` (owner-death cleanup)
#   netbed.sh run-tool [--as UID:GID:GROUPS] APP [ARGS..]
#                                     bed + devsim (if built) + APP on the tool side; always torn down.
#                                     With --as, APP runs as that user with those groups (comma-
#                                     separated ids) and keeps the environment; devsim runs as root
#   netbed.sh run ARGS.. -- CMD..     bed + devsim with ARGS + CMD on the tool side; always torn down
#   netbed.sh gc                      delete beds whose owner pid (leading digits of ID) is gone
#   netbed.sh list                    list existing beds
# Environment: DEVSIM (path of the devsim binary), DEVSIM_ARGS (extra args for run-tool).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

TOOL_ADDR=10.77.0.1
DEV_ADDR=10.77.0.2
TOOL_ADDR2=10.79.0.1
DEV_ADDR2=10.79.0.2
PREFIX=16

die() { echo "netbed: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" = 0 ] || die "needs root (network namespaces)"; }
valid_id() { [[ "$1" =~ ^[0-9a-zA-Z]{1,10}$ ]] || die "bad bed id '$1' (1-10 letters/digits)"; }
tool_ns() { echo "jtb${1}t"; }
dev_ns() { echo "jtb${1}d"; }
tool_if2() { echo "jtb${1}u"; }
dev_ns2() { echo "jtb${1}e"; }
ns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$1"; }

bed_vars() {
  local id=$1
  cat <<VARS
NETBED_ID=$id
NETBED_TOOL_NS=$(tool_ns "$id")
NETBED_DEV_NS=$(dev_ns "$id")
NETBED_TOOL_IF=$(tool_ns "$id")
NETBED_DEV_IF=$(dev_ns "$id")
NETBED_TOOL_ADDR=$TOOL_ADDR
NETBED_DEV_ADDR=$DEV_ADDR
NETBED_PREFIX=$PREFIX
VARS
  if ns_exists "$(dev_ns2 "$id")"; then
    cat <<VARS
NETBED_DEV_NS2=$(dev_ns2 "$id")
NETBED_TOOL_IF2=$(tool_if2 "$id")
NETBED_DEV_IF2=$(dev_ns2 "$id")
NETBED_TOOL_ADDR2=$TOOL_ADDR2
NETBED_DEV_ADDR2=$DEV_ADDR2
VARS
  fi
}

setup_side() {  # ns ifname addr4 addr6 [multicast-route: 1|0]
  local ns=$1 ifn=$2 a4=$3 a6=$4 mroute=${5:-1}
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
    "net.ipv6.conf.$ifn.accept_dad=0" >/dev/null || return 1
  ip -n "$ns" link set lo up || return 1
  ip -n "$ns" link set "$ifn" up || return 1
  ip -n "$ns" addr add "$a4/$PREFIX" dev "$ifn" || return 1
  ip -n "$ns" -6 addr add "$a6/64" dev "$ifn" nodad || return 1
  [ "$mroute" = 1 ] || return 0
  ip -n "$ns" route add 224.0.0.0/4 dev "$ifn" || return 1
  ip -n "$ns" -6 route replace ff00::/8 dev "$ifn" || return 1
}

cmd_up() {
  need_root
  local id=${1:-$PPID} links=${2:-1}
  valid_id "$id"
  [[ "$links" =~ ^[12]$ ]] || die "links must be 1 or 2"
  local tns dns tmr=1
  tns=$(tool_ns "$id"); dns=$(dev_ns "$id")
  ns_exists "$tns" && die "bed $id already exists"
  [ "$links" = 2 ] && tmr=0
  if ! { ip netns add "$tns" && ip netns add "$dns" &&
         ip -n "$tns" link add "$tns" type veth peer name "$dns" netns "$dns" &&
         setup_side "$tns" "$tns" "$TOOL_ADDR" fe80::1 "$tmr" &&
         setup_side "$dns" "$dns" "$DEV_ADDR" fe80::2 &&
         { [ "$links" = 1 ] || add_link2 "$id"; }; }; then
    cmd_down "$id" >/dev/null 2>&1
    die "could not create bed $id"
  fi
  bed_vars "$id"
}

add_link2() {  # id
  local id=$1 tns dns2 tif2
  tns=$(tool_ns "$id"); dns2=$(dev_ns2 "$id"); tif2=$(tool_if2 "$id")
  ip netns add "$dns2" &&
    ip -n "$tns" link add "$tif2" type veth peer name "$dns2" netns "$dns2" &&
    setup_side "$tns" "$tif2" "$TOOL_ADDR2" fe80::1 0 &&
    setup_side "$dns2" "$dns2" "$DEV_ADDR2" fe80::2
}

# Permanent entries are outside the neighbour table's garbage-collection limits, so a thousand
# simulated devices never crowd out entries of other beds on the same machine.
cmd_neigh() {
  need_root
  local id=${1:-} link=${2:-} base=${3:-} count=${4:-}
  valid_id "$id"
  [[ "$count" =~ ^[0-9]{1,5}$ ]] || die "usage: neigh ID LINK A.B.C.D N"
  local tns tif dns
  tns=$(tool_ns "$id")
  case $link in
    1) tif=$(tool_ns "$id"); dns=$(dev_ns "$id") ;;
    2) tif=$(tool_if2 "$id"); dns=$(dev_ns2 "$id") ;;
    *) die "link must be 1 or 2" ;;
  esac
  local mac
  mac=$(ip -n "$dns" -o link show "$dns" | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')
  [ -n "$mac" ] || die "no MAC on $dns"
  local IFS=. a b c d
  read -r a b c d <<<"$base"
  unset IFS
  local n=$(( (a << 24) | (b << 16) | (c << 8) | d )) i
  {
    for ((i = 0; i < count; i++)); do
      local x=$((n + i))
      echo "neigh replace $(( (x >> 24) & 255 )).$(( (x >> 16) & 255 )).$(( (x >> 8) & 255 )).$(( x & 255 )) lladdr $mac dev $tif nud permanent"
    done
  } | ip -n "$tns" -batch - >/dev/null
}

kill_inside() {  # ns: end every process still running in the namespace (all started by this bed)
  local ns=$1 pids
  ns_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null | grep -vx "$$" || true)
  [ -n "$pids" ] || return 0
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(ip netns pids "$ns" 2>/dev/null | grep -vx "$$" || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
}

cmd_down() {
  need_root
  local id=${1:-}
  [ -n "$id" ] || die "down needs a bed id"
  valid_id "$id"
  local ns
  for ns in "$(tool_ns "$id")" "$(dev_ns "$id")" "$(dev_ns2 "$id")"; do
    kill_inside "$ns"
    ns_exists "$ns" && ip netns del "$ns" 2>/dev/null
  done
  return 0
}

cmd_exec() {
  local id=${1:-} side=${2:-}
  [ -n "$id" ] && [ -n "$side" ] || die "usage: exec ID tool|dev|dev2 CMD.."
  valid_id "$id"
  shift 2
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "exec needs a command"
  local ns
  case $side in
    tool) ns=$(tool_ns "$id") ;;
    dev) ns=$(dev_ns "$id") ;;
    dev2) ns=$(dev_ns2 "$id") ;;
    *) die "side must be tool, dev or dev2" ;;
  esac
  exec ip netns exec "$ns" "$@"
}

cmd_guard() {
  local id=${1:-}
  valid_id "$id"
  trap '' INT TERM HUP
  cat >/dev/null
  cmd_down "$id"
}

find_devsim() {
  if [ -n "${DEVSIM:-}" ]; then [ -x "$DEVSIM" ] && echo "$DEVSIM"; return; fi
  local c
  for c in "$root"/build/tests/devsim/devsim "$root"/build*/tests/devsim/devsim; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
}

# Runs CMD on the tool side of a fresh bed with devsim on the device side; always tears down.
DEVSIM_ARGV=()
run_with_bed() {  # cmd... (devsim arguments in DEVSIM_ARGV)
  need_root
  local id=$$ devsim dpid=""
  eval "$(cmd_up "$id")" || exit 1
  trap 'cmd_down '"$id"' >/dev/null 2>&1' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  devsim=$(find_devsim)
  if [ -n "$devsim" ]; then
    local ready
    ready=$(mktemp)
    ip netns exec "$NETBED_DEV_NS" "$devsim" --iface "$NETBED_DEV_IF" --ready-file "$ready" \
      "${DEVSIM_ARGV[@]}" &
    dpid=$!
    for _ in $(seq 100); do [ -s "$ready" ] && break; kill -0 "$dpid" 2>/dev/null || break; sleep 0.05; done
    [ -s "$ready" ] || echo "netbed: devsim did not become ready" >&2
    rm -f "$ready"
  else
    echo "netbed: devsim not built; the device side stays empty" >&2
  fi
  local rc=0
  ip netns exec "$NETBED_TOOL_NS" "$@" || rc=$?
  [ -n "$dpid" ] && kill -TERM "$dpid" 2>/dev/null && wait "$dpid" 2>/dev/null
  return $rc
}

cmd_run_tool() {
  local as=()
  if [ "${1:-}" = --as ]; then
    [[ "${2:-}" =~ ^([0-9]+):([0-9]+):([0-9]+(,[0-9]+)*)$ ]] || die "usage: run-tool --as UID:GID:GROUPS APP [ARGS..]"
    # setpriv drops every capability with the ids; the environment (display, home) stays.
    as=(setpriv "--reuid=${BASH_REMATCH[1]}" "--regid=${BASH_REMATCH[2]}" "--groups=${BASH_REMATCH[3]}" --)
    shift 2
  fi
  [ $# -ge 1 ] || die "usage: run-tool [--as UID:GID:GROUPS] APP [ARGS..]"
  read -r -a DEVSIM_ARGV <<<"${DEVSIM_ARGS:---devices 8}"
  run_with_bed "${as[@]}" "$@"
}

cmd_run() {
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do DEVSIM_ARGV+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  [ $# -ge 1 ] || die "usage: run [DEVSIM ARGS..] -- CMD.."
  run_with_bed "$@"
}

cmd_list() {
  ip netns list 2>/dev/null | awk '{print $1}' | sed -n 's/^jtb\([0-9a-zA-Z]*\)t$/\1/p'
}

cmd_gc() {
  need_root
  local id pid
  for id in $(cmd_list); do
    pid=$(echo "$id" | sed -n 's/^\([0-9]\+\).*/\1/p')
    [ -n "$pid" ] || continue
    kill -0 "$pid" 2>/dev/null && continue
    echo "netbed: removing stale bed $id"
    cmd_down "$id"
  done
}

sub=${1:-}
[ $# -gt 0 ] && shift
case $sub in
  up) cmd_up "$@" ;;
  neigh) cmd_neigh "$@" ;;
  down) cmd_down "$@" ;;
  exec) cmd_exec "$@" ;;
  guard) cmd_guard "$@" ;;
  run-tool) cmd_run_tool "$@" ;;
  run) cmd_run "$@" ;;
  list) cmd_list ;;
  gc) cmd_gc ;;
  *) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; [ -z "$sub" ] || [ "$sub" = help ] || exit 2 ;;
esac
