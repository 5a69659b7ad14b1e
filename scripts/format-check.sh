#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from what clang-format makes of it.
# The formatter is Debian's clang-format package (scripts/deps.sh), so every
# machine formats alike.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
[ ${#files[@]} -eq 0 ] && exit 0
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/orbis_format.$$; then
  grep -E '^[^ ]+:[0-9]+:[0-9]+: error' /tmp/orbis_format.$$ | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /'
  rm -f /tmp/orbis_format.$$
  echo "Run: git ls-files '*.cpp' '*.h' | xargs clang-format -i"
  exit 1
fi
rm -f /tmp/orbis_format.$$
