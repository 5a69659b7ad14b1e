#!/usr/bin/env bash
# Recorders behind NAT on this machine, for trying the program's NAT road by
# hand. Runs COMMAND (default: a shell) as root in a private network and mount
# namespace of its own, where:
#   - the program's default rendezvous server name resolves to 127.0.0.2, and a
#     rendezvous server (rendezvous_server.py) listens there on ports 443 and 80;
#   - two simulated recorders are registered there and reached only through it:
#     "rec1", the first-run recorder (current family, RTSP), and "rec2", an
#     older-family recorder; their simulators listen on 18081 and 18082.
# Give the program devices with ip="NAT:rec1" port="18081" and ip="NAT:rec2"
# port="18082". The peers' output goes to $ORBIS_NAT_LAB_LOG (default a
# temporary file, named on start). Everything ends with COMMAND.
#
#   sudo tools/rendezvous/nat_lab.sh build/release/bin/orbisview
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sims=$here/../devsim
server_name=rendezvous.orbisview.invalid

if [ -z "${ORBIS_NAT_LAB_INSIDE:-}" ]; then
  exec unshare --net --mount env ORBIS_NAT_LAB_INSIDE=1 "$0" "$@"
fi

ip link set lo up
hosts=$(mktemp)
printf '127.0.0.1 localhost\n127.0.0.2 %s\n' "$server_name" >"$hosts"
mount --bind "$hosts" /etc/hosts
log=${ORBIS_NAT_LAB_LOG:-$(mktemp -t nat_lab.XXXXXX)}
echo "nat_lab: peers log to $log" >&2

# Waits until the log holds `count` lines that match `pattern` (10 s at most).
wait_log() {
  for _ in $(seq 100); do
    [ "$(grep -c -- "$1" "$log" || true)" -ge "$2" ] && return 0
    sleep 0.1
  done
  echo "nat_lab: no '$1' in $log" >&2
  return 1
}
cleanup() {
  # Every child of this script, the server's open input pipe among them.
  pkill -P $$ 2>/dev/null || true
  wait 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  rm -f "$hosts"
}
trap cleanup EXIT

# The server reads its standard input to the end: a pipe that stays open.
sleep infinity | python3 "$here/rendezvous_server.py" --addr 127.0.0.2 --main-port 443 \
  --hole-port 80 >>"$log" 2>&1 &
wait_log "READY main=" 1
python3 "$sims/devsim.py" --port 18081 --scenario "$sims/scenarios/first_run_recorder.json" \
  >>"$log" 2>&1 &
python3 "$sims/devsim.py" --port 18082 --scenario "$sims/scenarios/older_recorder.json" \
  >>"$log" 2>&1 &
for i in 1 2; do
  python3 "$here/recorder_peer.py" --server 127.0.0.2 --main-port 443 --hole-port 80 \
    --id "rec$i" --service-port "1808$i" >>"$log" 2>&1 &
done
wait_log "READY echo=" 2

if [ $# -eq 0 ]; then set -- "${SHELL:-/bin/sh}"; fi
"$@"
