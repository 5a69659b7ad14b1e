#!/usr/bin/env bash
# Builds (up) or removes (down) a small NAT laboratory of network namespaces:
#   <p>pub: the public side, a bridge with the rendezvous server at 198.51.100.10
#   <p>r1, <p>r2: two routers that masquerade their private side (10.1/10.2.0.0/24)
#   <p>v: the viewer behind r1;  <p>d: the recorder behind r2
# The routers drop unsolicited traffic from the public side, as home routers do.
# Mode "preserve" keeps source ports where it can; "random" randomises them.
set -euo pipefail
action=$1 p=$2 mode=${3:-preserve}

if [ "$action" = down ]; then
  for ns in pub r1 r2 v d; do ip netns del "${p}${ns}" 2>/dev/null || true; done
  exit 0
fi

for ns in pub r1 r2 v d; do
  ip netns add "${p}${ns}"
  ip -n "${p}${ns}" link set lo up
done

ip -n "${p}pub" link add br0 type bridge
ip -n "${p}pub" addr add 198.51.100.10/24 dev br0
ip -n "${p}pub" link set br0 up

nat_flags=""
[ "$mode" = random ] && nat_flags="random,fully-random"

for i in 1 2; do
  r="${p}r$i"
  # Public leg of the router, on the bridge.
  ip link add "${p}x$i" type veth peer name "${p}y$i"
  ip link set "${p}x$i" netns "$r"
  ip link set "${p}y$i" netns "${p}pub"
  ip -n "${p}pub" link set "${p}y$i" master br0 up
  ip -n "$r" link set "${p}x$i" name pub
  ip -n "$r" addr add "198.51.100.$i/24" dev pub
  ip -n "$r" link set pub up
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$r" nft -f - <<NFT
table ip nat {
  chain post { type nat hook postrouting priority 100; oifname "pub" masquerade $nat_flags; }
}
table inet filter {
  chain input { type filter hook input priority 0; policy accept;
    iifname "pub" ct state established,related accept; iifname "pub" drop; }
  chain forward { type filter hook forward priority 0; policy accept;
    iifname "pub" ct state established,related accept; iifname "pub" drop; }
}
NFT
done

# Private legs: viewer behind r1, recorder behind r2.
for pair in "v 1" "d 2"; do
  set -- $pair
  h="${p}$1" r="${p}r$2"
  ip link add "${p}h$2" type veth peer name "${p}l$2"
  ip link set "${p}h$2" netns "$h"
  ip link set "${p}l$2" netns "$r"
  ip -n "$h" link set "${p}h$2" name eth0
  ip -n "$h" addr add "10.$2.0.2/24" dev eth0
  ip -n "$h" link set eth0 up
  ip -n "$h" route add default via "10.$2.0.1"
  ip -n "$r" link set "${p}l$2" name lan
  ip -n "$r" addr add "10.$2.0.1/24" dev lan
  ip -n "$r" link set lan up
done
