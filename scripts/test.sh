#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, then the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The program's modules include each other without a circle, and its
# sources keep the layout of crew-bell/.clang-format.
echo "== layout =="
scripts/include-cycles.sh
find crew-bell -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 clang-format --dry-run --Werror
for preset in default sanitize; do
  echo "== $preset =="
  scripts/build.sh "$preset"
  ctest --preset "$preset"
done
