#!/usr/bin/env bash
# Builds every fuzz target (libFuzzer driver, ASan, UBSan; see fuzz/CMakeLists.txt) and runs each
# for N seconds over a working copy of its committed seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
build=build/fuzz
targets=$(ls fuzz/*_fuzz.cpp 2>/dev/null || true)
if [ -z "$targets" ]; then
  echo "fuzz: no targets"
  exit 0
fi
cmake=.venv/bin/cmake
[ -x "$cmake" ] || cmake=cmake
"$cmake" -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
"$cmake" --build "$build" -j "$(nproc)"
for src in $targets; do
  name=$(basename "$src" .cpp)
  work=fuzz/corpus-work/$name
  mkdir -p "$work"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  echo "fuzz: $name for ${seconds}s"
  "$build/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "${dict[@]}" "$work" 2>"$build/$name.log" \
    || { tail -50 "$build/$name.log"; exit 1; }
  tail -1 "$build/$name.log"
done
