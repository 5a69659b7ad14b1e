#!/usr/bin/env bash
# Builds (up) or removes (down) two network namespaces joined by a veth pair for
# the LAN search tests: <p>a (the viewer, 10.77.0.1/24) and <p>b (the devices,
# 10.77.0.2/24). Broadcasts stay inside the pair.
set -euo pipefail
action=$1 p=$2

if [ "$action" = down ]; then
  for ns in a b; do ip netns del "${p}${ns}" 2>/dev/null || true; done
  exit 0
fi

for ns in a b; do
  ip netns add "${p}${ns}"
  ip -n "${p}${ns}" link set lo up
done
ip link add "${p}va" type veth peer name "${p}vb"
ip link set "${p}va" netns "${p}a"
ip link set "${p}vb" netns "${p}b"
ip -n "${p}a" addr add 10.77.0.1/24 brd 10.77.0.255 dev "${p}va"
ip -n "${p}b" addr add 10.77.0.2/24 brd 10.77.0.255 dev "${p}vb"
ip -n "${p}a" link set "${p}va" up
ip -n "${p}b" link set "${p}vb" up
