#!/bin/sh
# Starts Quillmast on a virtual X display (xvfb-run) with empty user folders, as on a new machine,
# and waits for its main window: the caption "Quillmast" and the version. The start-up tips are
# switched off in the new settings file, so the main window is the only window to wait for.
# Usage: quillmast-window.sh PROGRAM
set -eu
prog=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" KWS_REGISTRY="$tmp/config/kws/user.reg" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$tmp/config/kws"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\KWS]\r\n"ShowStartupTips_Quillmast"=dword:00000000\r\n' >"$KWS_REGISTRY"
# Several test runs may start displays at once: each starts its search for a free display at a
# number of its own, and a run that lost the race for its display is tried again.
attempt=1
while :; do
  set +e
  xvfb-run -a -n $((100 + ($$ + attempt * 37) % 800)) -s "-screen 0 1280x800x24" sh -c '
  prog=$1
  "$prog" >"$XDG_RUNTIME_DIR/out.txt" 2>&1 &
  pid=$!
  found=""
  i=0
  while [ $i -lt 240 ]; do
    found=$(xwininfo -root -tree 2>/dev/null | grep -o "\"Quillmast [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*\"" | head -n 1 || true)
    [ -n "$found" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.5
    i=$((i + 1))
  done
  alive=no
  kill -0 $pid 2>/dev/null && alive=yes
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  if [ -n "$found" ] && [ $alive = yes ]; then
    echo "main window shown: $found"
    exit 0
  fi
  echo "no main window of Quillmast appeared; its output:"
  cat "$XDG_RUNTIME_DIR/out.txt"
  exit 1
' sh "$prog" >"$tmp/result.txt" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ] && [ $attempt -lt 3 ] && grep -q "could not connect to display" "$tmp/result.txt"; then
    attempt=$((attempt + 1))
    continue
  fi
  cat "$tmp/result.txt"
  exit $rc
done
