#!/usr/bin/env bash
# Sets up and builds, then runs the system on this machine against the local
# team server: starts the server and a hub, signs this computer in (a
# stand-in follows the browser link), sends one team message, shows what
# the hub reports and fetches the thread list through it. Everything is
# stopped at the end (RUN_KEEP=1 leaves the server and the hub running).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh default

build=$PWD/build/default
bin=$build/crew-bell/kelvra-teams
state=$PWD/build/run-state
rm -rf "$state"
mkdir -p "$state"
export KELVRA_DAVID_LISTENER_HOME=$state
export KELVRA_DAVID_AUTO_SIGN_IN=0

"$bin" version

serverlog=$state/team-server.out
"$build/tools/team-server/team-server" > "$serverlog" &
server=$!
for _ in $(seq 100); do grep -q '^listening on ' "$serverlog" 2>/dev/null && break; sleep 0.05; done
export KELVRA_DAVID_URL=$(sed -n 's/^listening on //p' "$serverlog")
echo "team server: $KELVRA_DAVID_URL"

hub=
cleanup() {
  if [ "${RUN_KEEP:-0}" != 1 ]; then kill $hub "$server" 2>/dev/null || true; fi
}
trap cleanup EXIT

echo "== sign-in =="
PATH=$PWD/scripts/standin:$PATH "$bin" sign-in

"$bin" hub --keep &
hub=$!
for _ in $(seq 100); do [ -s "$state/hub.json" ] && break; sleep 0.05; done

port=$(sed -E 's/.*"port":([0-9]+).*/\1/' "$state/hub.json")
token=$(sed -E 's/.*"token":"([^"]+)".*/\1/' "$state/hub.json")
echo "== hub.json =="
cat "$state/hub.json"; echo

echo "== a team message arrives =="
curl -s -X POST "$KELVRA_DAVID_URL/_control/events" -H 'Content-Type: application/json' \
  -d '{"id":"m1","thread":"th1","team":"core","seq":1,"from":"ana","summary":"The build is green again.","subject":"CI","kind":"note"}' >/dev/null
for _ in $(seq 100); do [ -s "$state/pending.jsonl" ] && break; sleep 0.1; done
echo "pending.jsonl (no AI chat has David on yet, so the notice waits):"
cat "$state/pending.jsonl"

echo "== GET /status =="
for _ in $(seq 50); do
  status=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/status")
  case "$status" in *'"connected":true'*) break ;; esac
  sleep 0.1
done
echo "$status"

echo "== GET /threads through the hub =="
curl -s -X POST "$KELVRA_DAVID_URL/_control/threads" -H 'Content-Type: application/json' \
  -d '{"id":"th-welcome","team":"team-local","subject":"Welcome","messages":[{"from":"local","text":"First thread of this team."}]}' >/dev/null
curl -s -D "$state/threads.head" -H "Authorization: Bearer $token" "http://127.0.0.1:$port/threads"; echo
grep -i -E '^(etag|x-ombrel-cache):' "$state/threads.head"
echo "saved as $state/chat-cache/threads.json.gz"

if [ "${RUN_KEEP:-0}" = 1 ]; then
  echo "The team server ($server) and the hub ($hub) keep running; state in $state."
fi
