#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: the agent console
# spawns the helper, which dials back and authenticates; then it backs up a
# sample folder, lists the snapshots, restores the newest one to a new
# folder, verifies it, and shuts the helper down.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-deps.sh
dir=$(scripts/build.sh | tail -n 1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A fresh program-data folder, and an agent configuration in the working
# folder that backs up the sample folder to a local store.
export ProgramData="$work/programdata"
mkdir -p "$ProgramData" "$work/sample/docs/nested" "$work/store"
printf 'hello\n' >"$work/sample/readme.txt"
printf 'quarterly numbers\n' >"$work/sample/docs/report 2026.txt"
printf 'grüße\n' >"$work/sample/docs/nested/ünïcode.txt"
head -c 200000 /dev/urandom >"$work/sample/docs/blob.bin"
cat >"$work/agent.yaml" <<YAML
backup_enabled: true
backup_paths:
  - $work/sample
backup_local_path: $work/store
backup_retention: 5
YAML
cd "$work"

echo "== agent console: handshake, backup, list, restore, verify, shutdown"
"$top/$dir/bin/orvane-agentctl" --script - <<STEPS
{"op":"ping"}
{"commandType":"backup_run"}
{"commandType":"backup_list"}
{"commandType":"backup_restore","payload":{"snapshotId":"{{snapshotId}}","targetPath":"$work/restored"}}
{"commandType":"backup_verify","payload":{"snapshotId":"{{snapshotId}}"}}
STEPS

echo "== restored tree matches the sample folder"
diff -r "$work/sample" "$work/restored${work}/sample" && echo "identical"
