#!/usr/bin/env bash
# NAT test bed: two private LANs behind their own NAT routers, joined by a WAN segment that holds
# the servers, all in network namespaces created here (nothing reaches the machine's interfaces).
#
#   client LAN  ns jtn<ID>c  eth0 192.168.10.2/24, default via 192.168.10.1
#   NAT A       ns jtn<ID>a  br0 192.168.10.1/24 (LAN bridge), wan0 203.0.113.10/24, masquerade
#   WAN         ns jtn<ID>w  br0 203.0.113.1/24 plus the server addresses:
#                 router .2, STUN .3 and .4, relay .5, IoT .6, HTTPS .7
#   NAT B       ns jtn<ID>b  wan0 203.0.113.20/24, br0 192.168.20.1/24, masquerade
#   device LAN  ns jtn<ID>d  eth0 192.168.20.2/24, default via 192.168.20.1
#
# Variants (the NAT routers' nftables rules):
#   port     masquerade keeping the source port where it is free (a cone-like mapping)
#   random   masquerade with a fully random port per flow (a symmetric NAT)
#   udpdrop  port-preserving masquerade, but the NATs forward no UDP at all
#   samelan  the device LAN is the client LAN: jtn<ID>d hangs on NAT A's bridge as 192.168.10.3;
#            there is no NAT B
# Both NATs forward only replies (conntrack established/related) from the WAN into their LAN.
# The kernel here has no netem: delay and loss on a WAN path come from a UDP relay of the test's
# own placed in the WAN namespace (tests/DAD2OVezaror/v1/ptcp/udp/ImpairRelay).
#
# Names: /etc/netns/<ns>/hosts of the client and device namespaces map router.p2p.test,
# stun1.p2p.test, stun2.p2p.test, relay.p2p.test, iot.p2p.test and https.p2p.test to the WAN
# addresses; `ip netns exec` (so `exec` below) shows that file as /etc/hosts. Their resolv.conf
# names no reachable server, so other names fail at once.
#
# Usage:
#   natbed.sh up ID [VARIANT]          create a bed, print its NATBED_* variables
#   natbed.sh host ID NAME ADDR        add a name to the client and device hosts files
#   natbed.sh down ID                  stop what runs inside, delete the bed (idempotent)
#   natbed.sh exec ID c|a|w|b|d CMD..  run CMD in one namespace (with its hosts file)
#   natbed.sh guard ID                 wait for EOF on stdin, then `down ID`
#   natbed.sh check                    exit 0 when this machine can masquerade in a namespace
#   natbed.sh list                     list existing beds
set -uo pipefail

CLIENT_ADDR=192.168.10.2
NATA_LAN=192.168.10.1
NATA_WAN=203.0.113.10
WAN_ADDR=203.0.113.1
NATB_WAN=203.0.113.20
NATB_LAN=192.168.20.1
DEVICE_ADDR=192.168.20.2
SAMELAN_DEVICE_ADDR=192.168.10.3
SERVERS="router:203.0.113.2 stun1:203.0.113.3 stun2:203.0.113.4 relay:203.0.113.5 iot:203.0.113.6 https:203.0.113.7"

die() { echo "natbed: $*" >&2; exit 1; }
need_root() { [ "$(id -u)" = 0 ] || die "needs root (network namespaces)"; }
valid_id() { [[ "$1" =~ ^[0-9a-zA-Z]{1,10}$ ]] || die "bad bed id '$1' (1-10 letters/digits)"; }
ns() { echo "jtn${1}${2}"; }  # id role
ns_exists() { ip netns list 2>/dev/null | awk '{print $1}' | grep -qx "$1"; }

bed_vars() {  # id variant
  local id=$1 v=$2 dev=$DEVICE_ADDR s
  [ "$v" = samelan ] && dev=$SAMELAN_DEVICE_ADDR
  cat <<VARS
NATBED_ID=$id
NATBED_VARIANT=$v
NATBED_CLIENT_NS=$(ns "$id" c)
NATBED_NATA_NS=$(ns "$id" a)
NATBED_WAN_NS=$(ns "$id" w)
NATBED_NATB_NS=$(ns "$id" b)
NATBED_DEVICE_NS=$(ns "$id" d)
NATBED_CLIENT_ADDR=$CLIENT_ADDR
NATBED_DEVICE_ADDR=$dev
NATBED_NATA_WAN=$NATA_WAN
NATBED_NATB_WAN=$NATB_WAN
VARS
  for s in $SERVERS; do echo "NATBED_$(echo "${s%%:*}" | tr '[:lower:]' '[:upper:]')_ADDR=${s#*:}"; done
}

lan_host() {  # ns addr gateway: a host with eth0 and a default route
  local n=$1 a=$2 gw=$3
  ip -n "$n" link set lo up && ip -n "$n" link set eth0 up &&
    ip -n "$n" addr add "$a/24" dev eth0 &&
    ip -n "$n" route add default via "$gw" dev eth0 &&
    # Multicast stays on the LAN, as on a home network.
    ip -n "$n" route add 224.0.0.0/4 dev eth0
}

bridge_in() {  # ns name addr/prefix
  ip -n "$1" link add "$2" type bridge &&
    ip -n "$1" link set "$2" type bridge mcast_snooping 0 &&
    ip -n "$1" link set "$2" up && ip -n "$1" addr add "$3" dev "$2"
}

nat_rules() {  # ns variant
  local mode=""
  [ "$2" = random ] && mode=" fully-random"
  local udp=""
  [ "$2" = udpdrop ] && udp='meta l4proto udp drop'
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward=1 >/dev/null || return 1
  ip netns exec "$1" nft -f - <<NFT
table ip natbed {
  chain masq {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan0" masquerade$mode
  }
  chain forward_lan {
    type filter hook forward priority filter; policy drop;
    $udp
    ct state established,related accept
    iifname "br0" oifname "wan0" accept
    # Bridged LAN traffic passes this hook too where br_netfilter is loaded.
    iifname "br0" oifname "br0" accept
  }
  # Unsolicited WAN packets to the router itself are dropped before conntrack keeps them: a kept
  # entry would take the public port a LAN host's punch needs next.
  chain wan_in {
    type filter hook input priority filter; policy accept;
    iifname "wan0" ct state new drop
  }
}
NFT
}

hosts_file() {  # ns
  local d=/etc/netns/$1 s
  mkdir -p "$d" || return 1
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost"
    for s in $SERVERS; do echo "${s#*:} ${s%%:*}.p2p.test"; done
  } >"$d/hosts" &&
    # No DNS in the bed: a name missing from hosts fails at once instead of timing out.
    printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$d/resolv.conf"
}

cmd_up() {
  need_root
  local id=${1:-} v=${2:-port}
  valid_id "$id"
  case $v in port | random | udpdrop | samelan) ;; *) die "unknown variant '$v'" ;; esac
  local c a w b d
  c=$(ns "$id" c); a=$(ns "$id" a); w=$(ns "$id" w); b=$(ns "$id" b); d=$(ns "$id" d)
  ns_exists "$c" && die "bed $id already exists"
  if ! build "$id" "$v" "$c" "$a" "$w" "$b" "$d"; then
    cmd_down "$id" >/dev/null 2>&1
    die "could not create bed $id ($v)"
  fi
  bed_vars "$id" "$v"
}

build() {  # id variant c a w b d
  local id=$1 v=$2 c=$3 a=$4 w=$5 b=$6 d=$7 n s
  for n in "$c" "$a" "$w" "$d"; do ip netns add "$n" || return 1; done
  [ "$v" = samelan ] || ip netns add "$b" || return 1
  for n in "$c" "$a" "$w" "$d"; do ip -n "$n" link set lo up || return 1; done

  # WAN segment: a bridge in the WAN namespace, NAT A's (and NAT B's) wan0 as ports.
  bridge_in "$w" br0 "$WAN_ADDR/24" || return 1
  for s in $SERVERS; do ip -n "$w" addr add "${s#*:}/24" dev br0 || return 1; done
  ip -n "$a" link add wan0 type veth peer name pa netns "$w" || return 1
  ip -n "$w" link set pa master br0 && ip -n "$w" link set pa up || return 1
  ip -n "$a" link set wan0 up && ip -n "$a" addr add "$NATA_WAN/24" dev wan0 || return 1

  # Client LAN behind NAT A.
  bridge_in "$a" br0 "$NATA_LAN/24" || return 1
  ip -n "$c" link add eth0 type veth peer name pc netns "$a" || return 1
  ip -n "$a" link set pc master br0 && ip -n "$a" link set pc up || return 1
  lan_host "$c" "$CLIENT_ADDR" "$NATA_LAN" || return 1
  nat_rules "$a" "$v" || return 1

  if [ "$v" = samelan ]; then
    ip -n "$d" link add eth0 type veth peer name pd netns "$a" || return 1
    ip -n "$a" link set pd master br0 && ip -n "$a" link set pd up || return 1
    lan_host "$d" "$SAMELAN_DEVICE_ADDR" "$NATA_LAN" || return 1
  else
    ip -n "$b" link set lo up || return 1
    ip -n "$b" link add wan0 type veth peer name pb netns "$w" || return 1
    ip -n "$w" link set pb master br0 && ip -n "$w" link set pb up || return 1
    ip -n "$b" link set wan0 up && ip -n "$b" addr add "$NATB_WAN/24" dev wan0 || return 1
    bridge_in "$b" br0 "$NATB_LAN/24" || return 1
    ip -n "$d" link add eth0 type veth peer name pd netns "$b" || return 1
    ip -n "$b" link set pd master br0 && ip -n "$b" link set pd up || return 1
    lan_host "$d" "$DEVICE_ADDR" "$NATB_LAN" || return 1
    nat_rules "$b" "$v" || return 1
  fi
  hosts_file "$c" && hosts_file "$d"
}

cmd_host() {
  local id=${1:-} name=${2:-} addr=${3:-}
  valid_id "$id"
  [[ "$name" =~ ^[A-Za-z0-9.-]{1,253}$ ]] || die "bad host name '$name'"
  [[ "$addr" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || die "bad address '$addr'"
  local n
  for n in "$(ns "$id" c)" "$(ns "$id" d)"; do
    [ -f "/etc/netns/$n/hosts" ] || die "no bed $id"
    echo "$addr $name" >>"/etc/netns/$n/hosts"
  done
}

kill_inside() {  # ns: end every process still running in the namespace (all started by this bed)
  local n=$1 pids p
  ns_exists "$n" || return 0
  pids=$(ip netns pids "$n" 2>/dev/null | grep -vx "$$" || true)
  [ -n "$pids" ] || return 0
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    pids=$(ip netns pids "$n" 2>/dev/null | grep -vx "$$" || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done
}

cmd_down() {
  need_root
  local id=${1:-} r n
  [ -n "$id" ] || die "down needs a bed id"
  valid_id "$id"
  for r in c d a b w; do
    n=$(ns "$id" "$r")
    kill_inside "$n"
    ns_exists "$n" && ip netns del "$n" 2>/dev/null
    rm -rf "/etc/netns/$n"
  done
  return 0
}

cmd_exec() {
  local id=${1:-} r=${2:-}
  valid_id "$id"
  [[ "$r" =~ ^[cawbd]$ ]] || die "usage: exec ID c|a|w|b|d CMD.."
  shift 2
  [ "${1:-}" = "--" ] && shift
  [ $# -gt 0 ] || die "exec needs a command"
  exec ip netns exec "$(ns "$id" "$r")" "$@"
}

cmd_guard() {
  local id=${1:-}
  valid_id "$id"
  trap '' INT TERM HUP
  cat >/dev/null
  cmd_down "$id"
}

# Masquerade needs the kernel's NAT modules; a namespace of our own tells whether they load.
cmd_check() {
  need_root
  command -v nft >/dev/null || die "nft is not installed (package nftables)"
  local n="jtnchk$$"
  ip netns add "$n" 2>/dev/null || die "cannot create a network namespace"
  local rc=0
  ip netns exec "$n" nft -f - >/dev/null 2>&1 <<NFT || rc=1
table ip natbed {
  chain masq { type nat hook postrouting priority srcnat; masquerade fully-random; }
  chain forward_lan { type filter hook forward priority filter; ct state established accept; }
}
NFT
  ip netns del "$n"
  [ $rc = 0 ] || die "this kernel cannot masquerade in a namespace (nf_nat/nft_masq missing)"
}

cmd_list() {
  ip netns list 2>/dev/null | awk '{print $1}' | sed -n 's/^jtn\([0-9a-zA-Z]*\)w$/\1/p'
}

sub=${1:-}
[ $# -gt 0 ] && shift
case $sub in
  up) cmd_up "$@" ;;
  host) cmd_host "$@" ;;
  down) cmd_down "$@" ;;
  exec) cmd_exec "$@" ;;
  guard) cmd_guard "$@" ;;
  check) cmd_check ;;
  list) cmd_list ;;
  *) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; [ -z "$sub" ] || [ "$sub" = help ] || exit 2 ;;
esac
