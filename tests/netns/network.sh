#!/usr/bin/env bash
# Runs the network_hosts.* cases of network_linux_test against real hosts: an operator
# namespace joined by a veth pair to a hosts namespace, both created here and removed on every
# way out.
# The cases run twice: once with raw ICMP sockets, once with unprivileged ICMP datagram sockets.
#
#   operator                                  hosts
#   lo      127.0.0.1                         lo
#   eth0    10.77.0.1/24, 10.77.1.1/24  <->   vb  10.77.0.2-5/24, forwarding,
#           default via 10.77.1.254               10.77.9.0/24 unreachable
#           10.77.9.0/24 via 10.77.0.2
#   eth1    192.168.50.1/24, peer down (no carrier)
#
# Usage: network.sh NETWORK_TEST_BINARY
set -euo pipefail

test_binary=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "skipped: network namespaces need root"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "skipped: ip (iproute2) is missing"
  exit 77
fi

tag="qvnet$$"
operator="$tag-op"
hosts="$tag-hosts"

cleanup() {
  ip netns del "$operator" 2>/dev/null || true
  ip netns del "$hosts" 2>/dev/null || true
  rm -rf "/etc/netns/$operator"
  rmdir /etc/netns 2>/dev/null || true
  rm -f "/tmp/$tag.log"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

ip netns add "$operator"
ip netns add "$hosts"
in_operator=(ip -n "$operator")
in_hosts=(ip -n "$hosts")

ip link add eth0 netns "$operator" address 02:00:00:00:0a:01 type veth \
  peer name vb netns "$hosts" address 02:00:00:00:0b:01
ip link add eth1 netns "$operator" type veth peer name peer1 netns "$operator"

"${in_operator[@]}" link set lo up
"${in_operator[@]}" addr add 10.77.0.1/24 dev eth0
"${in_operator[@]}" addr add 10.77.1.1/24 dev eth0 label eth0:1
"${in_operator[@]}" link set eth0 up
"${in_operator[@]}" addr add 192.168.50.1/24 dev eth1
"${in_operator[@]}" link set eth1 up
"${in_operator[@]}" route add default via 10.77.1.254 dev eth0 src 10.77.1.1
"${in_operator[@]}" route add 10.77.9.0/24 via 10.77.0.2 dev eth0 src 10.77.0.1

"${in_hosts[@]}" link set lo up
for host in 2 3 4 5; do
  "${in_hosts[@]}" addr add "10.77.0.$host/24" dev vb
done
"${in_hosts[@]}" link set vb up
"${in_hosts[@]}" route add unreachable 10.77.9.0/24
ip netns exec "$hosts" sysctl -qw net.ipv4.ip_forward=1

# `ip netns exec` mounts these over /etc/hosts and /etc/resolv.conf.
mkdir -p "/etc/netns/$operator"
printf '127.0.0.1 localhost\n10.77.0.2 camera.stage.\n' >"/etc/netns/$operator/hosts"
printf 'nameserver 10.77.0.200\noptions timeout:5 attempts:1\n' >"/etc/netns/$operator/resolv.conf"

log="/tmp/$tag.log"
status=0
for groups in "1 0" "0 2147483647"; do
  echo "== net.ipv4.ping_group_range = $groups"
  ip netns exec "$operator" sysctl -qw net.ipv4.ping_group_range="$groups"
  QUORVEL_NETNS=1 ip netns exec "$operator" "$test_binary" --gtest_filter='network_hosts.*' \
    >"$log" 2>&1 || status=1
  cat "$log"
  # A case that skips here did not find the namespaces it was built for.
  if grep -q '^\[  SKIPPED \]' "$log"; then
    echo "cases were skipped inside the namespace"
    status=1
  fi
done
exit "$status"
