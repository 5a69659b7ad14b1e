#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the program.
# ORBIS_JOBS sets the build parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${ORBIS_JOBS:-$(nproc)}" --target orbisview
exec build/release/bin/orbisview "$@"
