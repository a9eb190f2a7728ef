#!/usr/bin/env bash
# Builds Quorvel and runs every test: a check that configure (with the tests, and as
# scripts/run.sh makes it) found every dependency and build tool in the packages setup.sh
# installs, the unit and integration tests (GL tests under
# Xvfb), the sanitizer builds of the tests labelled for them, and a short run of each
# fuzz target. Every build here treats warnings as errors, and a Release build of
# everything checks that the optimiser's warnings stay away too; that build is installed
# into a temporary prefix and checked. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

bash scripts/setup.sh test
STRICT=(-DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DBUILD_TESTING=ON)

echo "== build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${STRICT[@]}" \
  -DQUORVEL_BUILD_BENCHMARKS=ON >/dev/null
# What configure found (dependencies and build tools) must come from the packages setup.sh
# installs, not from whatever else this machine happens to have: this configure from the
# test list, and scripts/run.sh's (no tests, no benchmarks; configured afresh, not built)
# from the run list alone.
mapfile -t SETUP_PACKAGES < <(bash scripts/setup.sh --list test)
python3 scripts/check-packages.py build "${SETUP_PACKAGES[@]}"
cmake --fresh -S . -B build-run-packages -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
mapfile -t RUN_PACKAGES < <(bash scripts/setup.sh --list run)
python3 scripts/check-packages.py build-run-packages "${RUN_PACKAGES[@]}"
cmake --build build -j "$JOBS"

echo "== tests"
xvfb-run -a -s "-screen 0 1600x1200x24" \
  ctest --test-dir build --output-on-failure -j "$(( JOBS > 4 ? 4 : JOBS ))" --timeout 600

echo "== ASan/UBSan build (tests labelled 'asan')"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZER=address "${STRICT[@]}" \
  -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -L asan -j 2 --no-tests=ignore

echo "== TSan build (tests labelled 'tsan')"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZER=thread "${STRICT[@]}" \
  -DQUORVEL_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$JOBS"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -L tsan -j 2 --no-tests=ignore

echo "== Release build (everything, warnings as errors)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release "${STRICT[@]}" \
  -DQUORVEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-release -j "$JOBS"
bash scripts/check-install.sh build-release

echo "== fuzz targets (${FUZZ_SECONDS}s each)"
bash scripts/fuzz.sh "$FUZZ_SECONDS"

echo "== all tests passed"
