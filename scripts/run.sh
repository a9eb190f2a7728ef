#!/usr/bin/env bash
# Builds Quorvel and launches it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/app/quorvel ]; then
  exec build/src/app/quorvel "$@"
fi
echo "The Quorvel application window is not built yet; the engine libraries, the scanner"
echo "simulator (build/tools/scanner-sim/scanner-sim) and the tests are."
