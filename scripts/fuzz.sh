#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time (default 60 s),
# all at once. A crash, leak or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DQUORVEL_BUILD_BENCHMARKS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DQUORVEL_BUILD_GUI=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mapfile -t targets < <(find build-fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
if [ "${#targets[@]}" -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  seeds="fuzz/corpus/${name#fuzz_}"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  "$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$name-" "${args[@]}" >"build-fuzz/$name.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "FAILED: ${targets[$i]}"; tail -50 "build-fuzz/$(basename "${targets[$i]}").log"; status=1
  else
    # libFuzzer's closing "Done N runs in S second(s)": the last "#N" of the log may be
    # bytes of the recommended dictionary printed just before it.
    done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "build-fuzz/$(basename "${targets[$i]}").log" | tail -1 || true)
    echo "ok: $(basename "${targets[$i]}") ($(echo "$done_line" | sed -E 's/^Done ([0-9]+) runs in ([0-9]+) second.*/\1 runs in \2 s/; s/^$/run count not reported/'))"
  fi
done
exit $status
