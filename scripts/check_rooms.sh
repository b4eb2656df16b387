#!/usr/bin/env bash
# Refuses an include that goes from a layer or room to one beside or above it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layer or room of a source path, and the layers and rooms it may include.
allowed_for() {
  case "$1" in
    core/*)            echo "core" ;;
    io/*)              echo "core io" ;;
    capi/*)            echo "core capi" ;;
    python/binding/*)  echo "core io capi binding" ;;
    python/values/*)   echo "core io capi binding values" ;;
    python/tensor/*)   echo "core io capi binding values tensor" ;;
    python/files/*)    echo "core io capi binding values tensor files" ;;
    python/interop/*)  echo "core io capi binding values tensor interop" ;;
    python/native/*)   echo "core io capi binding values tensor native" ;;
    python/creation/*) echo "core io capi binding values tensor interop creation" ;;
    *)                 echo "ANY" ;;
  esac
}

# The layer or room an include names.
target_of() {
  case "$1" in
    python/module.hpp) echo "top" ;;
    python/*/*)        local rest=${1#python/}; echo "${rest%%/*}" ;;
    core/*|io/*|capi/*) echo "${1%%/*}" ;;
    *)                 echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  allowed=$(allowed_for "$file")
  [ "$allowed" = "ANY" ] && continue
  while IFS= read -r inc; do
    target=$(target_of "$inc")
    [ -z "$target" ] && continue
    if [[ " $allowed " != *" $target "* ]]; then
      echo "check_rooms: $file includes \"$inc\" ($target is not below it)"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(git ls-files 'core/*' 'io/*' 'capi/*' 'python/*' | grep -E '\.(c|cc|cpp|h|hpp)$' | grep -v '_test\.cpp$')

# The tensor room knows nothing of the writers: files/ turns composites into their node lists.
if git grep -l -E '#include "io/(file|stream)_writer\.hpp"' -- 'python/tensor/*' | grep -q .; then
  echo "check_rooms: python/tensor/ includes an io writer header"; status=1
fi

# Python.h belongs to python/ alone.
if git grep -l '#include <Python.h>' -- 'core/*' 'io/*' 'capi/*' | grep -q .; then
  echo "check_rooms: Python.h is included outside python/"; status=1
fi
[ $status -eq 0 ] && echo "check_rooms: every include goes to a room below"
exit $status
