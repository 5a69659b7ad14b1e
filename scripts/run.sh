#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ ! -x build/release/bin/orbisview ]; then
  echo "The orbisview program is not built yet: only its libraries exist so far."
  exit 0
fi
exec build/release/bin/orbisview "$@"
