#!/usr/bin/env bash
# Sets up, builds and runs the hub with a state directory under build/, shows
# what it published and what it answers, then stops it (RUN_KEEP=1 leaves it
# running).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default

bin=build/default/crew-bell/kelvra-teams
state=$PWD/build/run-state
mkdir -p "$state"
export KELVRA_DAVID_LISTENER_HOME=$state

"$bin" version
"$bin" hub --keep &
hub=$!
for _ in $(seq 100); do [ -s "$state/hub.json" ] && break; sleep 0.05; done

echo "hub.json:"
cat "$state/hub.json"; echo
port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$state/hub.json")
token=$(sed -E 's/.*"token":"([^"]+)".*/\1/' "$state/hub.json")
echo "GET /status:"
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/status"

if [ "${RUN_KEEP:-0}" = 1 ]; then
  echo "The hub runs as process $hub; state in $state."
else
  kill "$hub"
fi
