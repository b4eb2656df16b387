#!/usr/bin/env bash
# Benchmarks: `io` runs the C++ container benchmark, `all` adds the Python file-function benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "bench: no benchmarks yet"
