#!/usr/bin/env bash
# Fails when code includes itself in a circle, at two levels:
# - modules: a module is a source pair (x.h, x.cpp), named by its path under
#   the tree; an edge runs from a module to every module whose header its
#   header or source includes;
# - folders: an edge runs from a folder to every other folder whose headers
#   its files include, so a lower folder (core/, pieces/) that reached back up
#   into one that builds on it (store/, a pane) makes a circle too.
# An include is resolved against the including file's folder, then against
# every file of the tree whose path ends in it; one that names nothing in the
# tree (a system or Qt header, another tree's) is not an edge. Tests and
# benchmarks sit above everything and are left out.
#
# With no argument it checks the program, the app and the local team server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -eq 0 ]; then
  set -- "$root/crew-bell" "$root/apps/ombrel" "$root/tools/team-server"
fi

check() {
  local dir=$1
  local files
  files=$(cd "$dir" && find . \( -name tests -o -name bench -o -name node_modules \) -prune -o \
    \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | sort)
  local modules folders
  # path:included for every include in quotes, then the edges between modules.
  modules=$(
    cd "$dir"
    { printf '%s\n' $files | sed 's/^/=/'
      printf '%s\n' $files | xargs grep -H '^#include "' | sed 's/:#include "\([^"]*\)".*/ \1/'
    } | awk '
      function module(f) { sub(/\.[^.\/]*$/, "", f); return f }
      function folder(f) { if (f !~ /\//) return "."; sub(/\/[^\/]*$/, "", f); return f }
      /^=/ {
        f = substr($0, 2); known[f] = 1; print module(f), module(f)
        # every tail of the path after a slash names the file too
        t = f
        while (1) { if (!(t in tail)) tail[t] = f; i = index(t, "/"); if (!i) break; t = substr(t, i + 1) }
        next
      }
      {
        f = $1; inc = $2; here = folder(f)
        target = (here == "." ? inc : here "/" inc)
        if (!(target in known)) target = (inc in tail) ? tail[inc] : ""
        if (target != "" && module(target) != module(f)) print module(target), module(f)
      }'
  )
  folders=$(printf '%s\n' "$modules" | awk '
    function folder(f) { if (f !~ /\//) return "."; sub(/\/[^\/]*$/, "", f); return f }
    { a = folder($1); b = folder($2); print a, b; print b, b }' | sort -u)
  local out failed=0
  for level in modules folders; do
    if ! out=$(printf '%s\n' "${!level}" | tsort 2>&1 >/dev/null) || [ -n "$out" ]; then
      echo "include cycle among the $level of $dir:" >&2
      printf '%s\n' "$out" | sed -n 's/^tsort: //p' >&2
      failed=1
    fi
  done
  [ "$failed" -eq 0 ] || return 1
  echo "no include cycle in $dir"
}

status=0
for dir in "$@"; do
  check "$dir" || status=1
done
exit $status
