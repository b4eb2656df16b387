#!/usr/bin/env bash
# Benchmarks: `io` runs the C++ container benchmark, `core` the descriptor codec benchmark,
# `file` the Python file functions against their peers, `stream` the Python stream classes
# against theirs, `interop` the zero-copy bridge against NumPy's own DLPack round trip,
# `creation` the creation functions against NumPy's, `native` the capsule round trip against
# NumPy's DLPack round trip, `all` every set (each Python set ends with its summary line).
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
build=build/bench
cmake=.venv/bin/cmake
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTERVOX_BUILD_BENCH=ON -DTERVOX_BUILD_MODULE=OFF \
  -DTERVOX_BUILD_TESTS=OFF >/dev/null
"$cmake" --build "$build" --target io_bench descriptor_bench limit_read >/dev/null
run_io() {
  # Files go beside the build, on the same file system as the project.
  "$build/bench/io_bench" "${TERVOX_BENCH_DIR:-$build}" "${TERVOX_BENCH_ITERATIONS:-7}"
}
run_core() { "$build/bench/descriptor_bench" --benchmark_min_time=0.2; }
run_file() {
  # tervox.save/load against their peers; needs the module installed into .venv (make install).
  local py=${PYTHON:-.venv/bin/python}
  "$py" -m pip install -q -r bench/requirements.txt
  "$py" bench/file_bench.py --dir "${TERVOX_BENCH_DIR:-$build}" --repeat "${TERVOX_BENCH_ITERATIONS:-5}" \
    --limit-exe "$build/bench/limit_read"
}
run_native() {
  # from_tervox(t) against np.from_dlpack(a); needs the module installed into .venv (make install).
  local py=${PYTHON:-.venv/bin/python}
  "$py" bench/native_bench.py --repeat "${TERVOX_BENCH_ITERATIONS:-7}"
}
run_stream() {
  # StreamWriter/StreamReader between two processes; needs the module installed into .venv.
  local py=${PYTHON:-.venv/bin/python}
  "$py" bench/stream_bench.py --repeat "${TERVOX_BENCH_ITERATIONS:-5}"
}
run_interop() {
  # Needs the module installed into .venv (make install), with NumPy and PyTorch.
  local py=${PYTHON:-.venv/bin/python}
  "$py" bench/interop_bench.py --repeat "${TERVOX_BENCH_ITERATIONS:-7}"
}
run_creation() {
  # Needs the module installed into .venv (make install).
  "${PYTHON:-.venv/bin/python}" bench/creation_bench.py --repeat "${TERVOX_BENCH_CREATION_REPEAT:-15}"
}
case "$what" in
  io) run_io ;;
  core) run_core ;;
  file) run_file ;;
  stream) run_stream ;;
  interop) run_interop ;;
  creation) run_creation ;;
  native) run_native ;;
  all) run_io; run_core; run_file; run_stream; run_interop; run_creation; run_native ;;
  *) echo "bench: unknown benchmark set '$what'" >&2; exit 2 ;;
esac
