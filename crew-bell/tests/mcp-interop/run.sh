#!/usr/bin/env bash
# Runs the reference-client check against kelvra-teams serve with a private
# state directory and a stand-in chat process.
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)
state=$(mktemp -d)
sleep 60 & chat=$!
trap 'kill $chat 2>/dev/null; rm -rf "$state"' EXIT
node "$here/client.mjs" "$program" "$state" "$chat"
