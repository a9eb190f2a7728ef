#!/usr/bin/env bash
# Builds Quorvel and launches it. Installs only what building and running need; the
# tests and benchmarks are left out of this build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build -j "$(nproc)"
exec build/src/app/quorvel "$@"
