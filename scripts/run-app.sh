#!/usr/bin/env bash
# Sets up and builds, then runs the app from its staged install tree
# (build/default/stage) against the local team server: the server gets a team
# with two threads, this computer signs in (a stand-in follows the browser
# link), and the app starts the hub itself. With a display the window opens
# there and the script ends with the app. Without one the app runs on Xvfb
# with a tray host; once it has loaded, with the "Cache" conversation open,
# a picture of its window is saved and its path printed, and everything is
# stopped. The app's state, preferences and
# runtime folder are under build/default/app-run, apart from the user's own.
#
# With --new-user the server has no team for the signed-in user (setup is
# still done), as for someone who just installed the app: the onboarding
# guide starts.
set -euo pipefail
cd "$(dirname "$0")/.."
new_user=0
case "${1:-}" in
  --new-user) new_user=1 ;;
  "") ;;
  *) echo "usage: $0 [--new-user]" >&2; exit 2 ;;
esac
scripts/setup.sh
scripts/build.sh default

build=$PWD/build/default
stage=$build/stage
run=$build/app-run
rm -rf "$run"
mkdir -p "$run/state" "$run/config/Ombrel" "$run/data" "$run/runtime"
chmod 700 "$run/runtime"
export KELVRA_DAVID_LISTENER_HOME=$run/state
export KELVRA_DAVID_AUTO_SIGN_IN=0
export XDG_CONFIG_HOME=$run/config
export XDG_DATA_HOME=$run/data
export XDG_RUNTIME_DIR=$run/runtime

pids=()
cleanup() {
  if [ -s "$run/state/hub.json" ]; then
    kill "$(sed -E 's/.*"pid":([0-9]+).*/\1/' "$run/state/hub.json")" 2>/dev/null || true
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

"$build/tools/team-server/team-server" > "$run/team-server.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on ' "$run/team-server.out" 2>/dev/null && break; sleep 0.05; done
export KELVRA_DAVID_URL=$(sed -n 's/^listening on //p' "$run/team-server.out")
echo "team server: $KELVRA_DAVID_URL"

control() {
  curl -sf -X POST "$KELVRA_DAVID_URL/_control/$1" -H 'Content-Type: application/json' -d "$2" >/dev/null
}
control people '{"username":"ann"}'
if [ "$new_user" = 1 ]; then
  # The server's own first team loses its one member.
  control teams '{"id":"team-local","members":[]}'
else
  control teams '{"id":"core","label":"Core","members":["local","ann"],"parts":[{"id":"p1","summary":"Cache layer"}],"brief":{"document":"Ship the cache."}}'
  control threads '{"id":"t-1","team":"core","subject":"Cache","messages":[{"from":"ann","text":"Which store should the cache use?"}]}'
  control threads '{"id":"t-2","team":"core","subject":"Deploy","messages":[{"from":"ann","text":"Ready to deploy?"}]}'
fi
PATH=$PWD/scripts/standin:$PATH "$build/crew-bell/kelvra-teams" sign-in >/dev/null
if [ "$new_user" = 1 ]; then
  echo '{"setupDone": true}' > "$run/config/Ombrel/preferences.json"
else
  # The app opens where a returning user left it: in the chats, on "Cache".
  echo '{"setupDone": true, "pane": "chats", "selectedThread": "t-1"}' > "$run/config/Ombrel/preferences.json"
fi

if [ -n "${DISPLAY:-}" ]; then
  echo "starting $stage/bin/ombrel (the window opens on $DISPLAY; quit from its tray menu or close it)"
  "$stage/bin/ombrel"
  exit 0
fi

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 20 number <&3
export DISPLAY=:$number
DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=4 4>"$run/bus.pid")
export DBUS_SESSION_BUS_ADDRESS
pids+=($(cat "$run/bus.pid"))
trayer --edge top --align right --widthtype pixel --width 120 --height 32 >/dev/null 2>&1 &
pids+=($!)
export QT_QUICK_BACKEND=software
"$stage/bin/ombrel" &
pids+=($!)
window=
for _ in $(seq 200); do
  window=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Ombrel": ("ombrel".*/\1/p' | head -n 1)
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || { echo "the app's window did not appear" >&2; exit 1; }
# The thread list and the open conversation come from the hub the app has
# just started.
for path in /api/david/v1/threads /api/david/v1/thread/t-1; do
  for _ in $(seq 100); do
    [ "$new_user" = 1 ] && break
    curl -sf "$KELVRA_DAVID_URL/_control/requests?path=$path" | grep -q '"method"' && break
    sleep 0.1
  done
done
sleep 1
shot=$run/ombrel.png
"$build/apps/ombrel/tests/ombrel_screenshot" "$shot" "$window"
echo "no display: the app ran on Xvfb $DISPLAY; picture of its window: $shot"
