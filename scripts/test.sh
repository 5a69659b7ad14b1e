#!/usr/bin/env bash
# Installs what is missing, checks the layout and the libraries' include edges,
# builds the dev preset (sanitizers, tests) and runs every test, the fuzz corpus
# replays among them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/format-check.sh
python3 scripts/check-includes.py
cmake --preset dev >/dev/null
jobs=${ORBIS_JOBS:-$(nproc)}
cmake --build --preset dev -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build/dev --output-on-failure -j "$jobs" "$@"
