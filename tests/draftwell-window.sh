#!/bin/sh
# Starts Draftwell on a virtual X display (xvfb-run) with empty user folders, as on a new machine,
# and waits for its main window (caption "fDraftwellMa"); then checks that the first start seeded
# the user's Draftwell folder with the installed defaults.
# Usage: draftwell-window.sh PROGRAM
set -eu
prog=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" KWS_REGISTRY="$tmp/config/kws/user.reg" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$tmp/config/kws"
chmod 700 "$XDG_RUNTIME_DIR"
xvfb-run -a -s "-screen 0 1280x800x24" sh -c '
  prog=$1
  "$prog" >"$XDG_RUNTIME_DIR/out.txt" 2>&1 &
  pid=$!
  found=""
  i=0
  while [ $i -lt 240 ]; do
    found=$(xwininfo -root -tree 2>/dev/null | grep -o "\"fDraftwellMa\"" | head -n 1 || true)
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
  echo "no main window of Draftwell appeared; its output:"
  cat "$XDG_RUNTIME_DIR/out.txt"
  exit 1
' sh "$prog"
for f in Values.TXT Banner.jpg; do
  if [ ! -f "$XDG_DATA_HOME/kws/Draftwell/Images/$f" ]; then
    echo "the first start did not seed $f into the user's Draftwell folder"
    exit 1
  fi
done
echo "user folder seeded"
