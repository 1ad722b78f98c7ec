#!/usr/bin/env bash
# Builds the Windows binaries if needed (scripts/build-windows.sh) and runs
# their tests under wine: the unit tests, the integration tests (the real
# helper over a named pipe), the agent console spawning the helper
# (handshake, ping, shutdown, exit status 0), and a console signal reaching
# the helper (wine turns SIGINT into CTRL_C_EVENT).
# Usage: scripts/test-windows.sh      (installs what is missing with apt)
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
scripts/build-windows.sh
echo "test-windows: build took $((SECONDS - started)) s" >&2

missing=()
for p in wine64 wine; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test-windows: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

export WINEPREFIX=$PWD/build-win/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
bin=$PWD/build-win/bin
work=$(mktemp -d)
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The wine server and the prefix start detached from any pipe that ctest or
# the caller reads: wine's background processes would hold it open.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1

# Both programs are static: they import only DLLs that every Windows has.
echo "== imported DLLs"
for exe in "$bin/orvane-backup.exe" "$bin/orvane-agentctl.exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  for dll in $dlls; do
    case "$dll" in
      kernel32.dll | advapi32.dll | bcrypt.dll | msvcrt.dll | shell32.dll | ws2_32.dll | \
        crypt32.dll | secur32.dll | user32.dll | ole32.dll | oleaut32.dll | ntdll.dll | \
        normaliz.dll | wldap32.dll | iphlpapi.dll | rpcrt4.dll | shlwapi.dll | userenv.dll | \
        api-ms-win-*) ;;
      *) echo "test-windows: $(basename "$exe") imports $dll, which is not a system DLL" >&2; exit 1 ;;
    esac
  done
  echo "$(basename "$exe"): $(echo $dlls)"
done

failed=0
started=$SECONDS
ctest --test-dir build-win --output-on-failure --timeout 600 || failed=1
echo "test-windows: ctest under wine took $((SECONDS - started)) s" >&2

# The agent console spawns the helper and runs the whole session.
echo "== orvane-agentctl.exe: spawn the helper, handshake, ping, shutdown"
(cd "$work" && wine "$bin/orvane-agentctl.exe" ping </dev/null >"$work/session.out" 2>"$work/session.err") ||
  { cat "$work/session.out" "$work/session.err"; echo "test-windows: session failed" >&2; exit 1; }
grep -q '"type":"pong"' "$work/session.out"
grep -q '"event":"helper_exit","status":0' "$work/session.out"
echo "ok"

# A console interrupt ends the session cleanly: the helper's console handler
# sees CTRL_C_EVENT when its wine process gets SIGINT.
echo "== console interrupt reaches the helper"
pipe="orvane-ci-$$-$RANDOM"
(cd "$work" && wine "$bin/orvane-agentctl.exe" --socket "\\\\.\\pipe\\$pipe" --keep-running ping \
  </dev/null >"$work/signal.out" 2>"$work/signal.err") &
agent=$!
helper=""
for _ in $(seq 1 300); do
  if grep -q '"type":"pong"' "$work/signal.out" 2>/dev/null; then
    helper=$(pgrep -f "orvane-backup\\.exe .*$pipe" | head -n 1 || true)
    [ -n "$helper" ] && break
  fi
  sleep 0.1
done
[ -n "$helper" ] || { cat "$work/signal.out" "$work/signal.err"; echo "test-windows: no helper" >&2; exit 1; }
kill -INT "$helper"
status=0
wait "$agent" || status=$?
if [ "$status" -ne 0 ] || ! grep -q 'msg="received shutdown signal"' "$work/signal.err" ||
  ! grep -q '"event":"helper_exit","status":0' "$work/signal.out"; then
  cat "$work/signal.out" "$work/signal.err"
  echo "test-windows: the interrupt did not end the helper cleanly" >&2
  exit 1
fi
echo "ok"

if [ "$failed" -ne 0 ]; then
  echo "test-windows: the unit or integration tests failed (above)" >&2
  exit 1
fi
