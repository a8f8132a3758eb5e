#!/usr/bin/env bash
# Runs one Windows program under Wine, quietly and without a display.
#   scripts/wine-run.sh [--prefix DIR] program.exe [arguments...]
#   scripts/wine-run.sh [--prefix DIR] --init      only make the prefix
# DIR is the Wine prefix (made on first use); the CMake build passes one per
# build tree, so that test runs of different trees do not share a Wine server.
# Without it, a prefix in the per-machine cache is used.
set -euo pipefail

cache="${QUILLSEC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillsec}"
prefix="${cache}/wine64"
if [ "${1:-}" = "--prefix" ]; then
  prefix="$2"
  shift 2
fi
export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer dialogs; console programs need neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || { echo "wine is not installed (apt-get install wine64)" >&2; exit 127; }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Parallel first runs: one makes the prefix, the others wait for it.
  exec 9>"${WINEPREFIX}.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w 2>/dev/null || true
  fi
  exec 9>&-
fi

[ "${1:-}" = "--init" ] && exit 0

# A Wine server that outlives each program by a while, as test runs start
# many short programs. A new server starts a new Wine session, whose service
# processes (services.exe and the like) live as long as the server: they are
# started here, with no output attached, so that they do not hold this
# program's output pipes open (CTest would wait for them). Parallel callers
# wait until the session is up.
exec 8>"${WINEPREFIX}.session.lock"
flock 8
if wineserver -p30 </dev/null >/dev/null 2>&1 8>&-; then
  "$wine" wineboot </dev/null >/dev/null 2>&1 8>&- || true
fi
exec 8>&-

exec "$wine" "$@"
