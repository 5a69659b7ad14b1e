#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program.
# ORBIS_JOBS sets the build parallelism (default: every core).
#
# Beside the program it starts the bundled device simulator (tools/devsim) on
# 127.0.0.1 as the two devices of the default device list: a PTZ camera on
# port 18080 and a four-channel recorder on port 18081. Both answer the
# program's LAN search (they listen for it on UDP 7777 and answer only a search
# from this machine). They stop when the program ends. ORBIS_NO_SIMULATOR=1 starts the program alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${ORBIS_JOBS:-$(nproc)}" --target orbisview

if [[ "${ORBIS_NO_SIMULATOR:-0}" == "1" ]]; then
  exec build/release/bin/orbisview "$@"
fi

simulators=()
stop_simulators() {
  for pid in "${simulators[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${simulators[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_simulators EXIT

start_simulator() {  # port, scenario
  local log
  log="$(mktemp -t orbisview-devsim.XXXXXX)"
  /usr/bin/python3 tools/devsim/devsim.py --port "$1" \
    --scenario "tools/devsim/scenarios/$2" >"$log" 2>&1 &
  simulators+=("$!")
  # The simulator prints its port once it listens.
  for _ in $(seq 100); do
    if grep -q '^PORT ' "$log"; then rm -f "$log"; return 0; fi
    if ! kill -0 "$!" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "run.sh: the simulated device on port $1 did not start (see $log)" >&2
}

start_simulator 18080 first_run_camera.json
start_simulator 18081 first_run_recorder.json
build/release/bin/orbisview "$@"
