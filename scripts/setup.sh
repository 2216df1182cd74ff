#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again:
# when everything is present it only checks.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates procps curl
  # the build reuses objects across builds and checkouts, and links with lld
  ccache lld
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev nlohmann-json3-dev libsimdjson-dev libre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine clang-format
  # counts the processes the plug-in's launcher starts
  strace
  qt6-base-dev qt6-declarative-dev libicu-dev qcoro-qt6-dev
  qt6-svg-dev qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qtquick-shapes
  # the MIME database the app's file symbols come from
  shared-mime-info
  # the app's tests under a virtual display, with a tray host and xdg-open
  xvfb xauth trayer x11-utils xdg-utils desktop-file-utils dbus libxtst-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js drives the MCP interoperability test; a machine that already has
# its own node keeps it.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The reference MCP client, at the version the lock file names.
interop="$(dirname "$0")/../crew-bell/tests/mcp-interop"
if [ ! -d "$interop/node_modules/@modelcontextprotocol/sdk" ]; then
  npm ci --prefix "$interop" --no-audit --no-fund --loglevel=error
fi

# The Codex CLI that the codex-hook check runs (about 400 MB with its native
# program), at the version its lock file names.
codex_cli="$(dirname "$0")/../crew-bell/tests/codex-cli"
if [ ! -d "$codex_cli/node_modules/@openai/codex" ]; then
  npm ci --prefix "$codex_cli" --no-audit --no-fund --loglevel=error
fi

# The Claude Code CLI that the app's connection check runs (about 300 MB
# with its native program), at the version its lock file names.
claude_cli="$(dirname "$0")/../apps/ombrel/tests/connect/claude-cli"
if [ ! -d "$claude_cli/node_modules/@anthropic-ai/claude-code" ]; then
  npm ci --prefix "$claude_cli" --no-audit --no-fund --loglevel=error
fi
