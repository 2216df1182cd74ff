#!/usr/bin/env bash
# Fails when the program's modules include each other in a circle. A module
# is a source pair (x.h, x.cpp); an edge runs from a module to every module
# whose header its header or source includes.
set -euo pipefail
dir="${1:-$(dirname "$0")/../crew-bell}"
edges=$(
  for f in "$dir"/*.h "$dir"/*.cpp; do
    m=$(basename "${f%.*}")
    echo "$m $m"
    sed -n 's/^#include "\([A-Za-z0-9_]*\)\.h".*/\1/p' "$f" | while read -r dep; do
      [ "$dep" != "$m" ] && echo "$dep $m"
    done
  done
)
if ! out=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null) || [ -n "$out" ]; then
  echo "include cycle among the modules of $dir:" >&2
  printf '%s\n' "$out" | sed -n 's/^tsort: //p' >&2
  exit 1
fi
echo "no include cycle in $dir"
