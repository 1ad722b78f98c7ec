#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: the agent console
# spawns the helper, which dials back, authenticates and answers; then the
# console shuts it down.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
dir=$(scripts/build.sh | tail -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh program-data folder: the helper finds no agent configuration there.
export ProgramData="$work/programdata"
mkdir -p "$ProgramData"
cd "$work"

echo "== agent console: spawn the helper, handshake, ping, shutdown"
"$OLDPWD/$dir/bin/orvane-agentctl" ping
