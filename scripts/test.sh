#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long it took, so that a slow run shows where its
# time went.
stage_start=$SECONDS
stage_end() {
  echo "== $1 took $((SECONDS - stage_start)) s =="
  stage_start=$SECONDS
}
scripts/setup.sh
stage_end setup
# The modules and folders of the program, the app and the local team server
# include each other without a circle, and the program's sources keep the
# layout of crew-bell/.clang-format.
echo "== layout =="
scripts/include-cycles.sh
find crew-bell -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
stage_end layout
# Most tests wait on processes and sockets more than they compute: on a
# larger machine they run as many at a time as there are cores (at least the
# presets' 4, at most 8).
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
[ "$jobs" -gt 8 ] && jobs=8
for preset in default sanitize; do
  echo "== $preset =="
  scripts/build.sh "$preset"
  stage_end "$preset build"
  ctest --preset "$preset" -j "$jobs"
  stage_end "$preset tests"
done
