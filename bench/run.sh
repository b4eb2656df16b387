#!/usr/bin/env bash
# Benchmarks: `io` runs the C++ container benchmark, `all` adds the Python file-function benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
build=build/bench
cmake=.venv/bin/cmake
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVOX_BUILD_BENCH=ON -DTERVOX_BUILD_MODULE=OFF \
  -DTERVOX_BUILD_TESTS=OFF >/dev/null
"$cmake" --build "$build" --target io_bench >/dev/null
case "$what" in
  io | all)
    # Files go beside the build, on the same file system as the project.
    "$build/bench/io_bench" "${TERVOX_BENCH_DIR:-$build}" "${TERVOX_BENCH_ITERATIONS:-7}"
    ;;
  *) echo "bench: unknown benchmark set '$what'" >&2; exit 2 ;;
esac
