# Shared by the end-to-end window checks: sourced, never run. Gives the program empty user folders,
# as on a new machine, and waits on a virtual X display (xvfb-run) for its main window.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" KWS_REGISTRY="$tmp/config/kws/user.reg" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$tmp/config/kws"
chmod 700 "$XDG_RUNTIME_DIR"

# wait_for_window PROGRAM NAME PATTERN: starts PROGRAM and waits until a window whose caption
# matches PATTERN (grep -o, quotes included) is shown while the program still runs. Several test
# runs may start displays at once: each starts its search for a free display at a number of its
# own, and a run that lost the race for its display is tried again.
wait_for_window() {
  attempt=1
  while :; do
    set +e
    xvfb-run -a -n $((100 + ($$ + attempt * 37) % 800)) -s "-screen 0 1280x800x24" sh -c '
    prog=$1 name=$2 pattern=$3
    "$prog" >"$XDG_RUNTIME_DIR/out.txt" 2>&1 &
    pid=$!
    found=""
    i=0
    while [ $i -lt 240 ]; do
      found=$(xwininfo -root -tree 2>/dev/null | grep -o "$pattern" | head -n 1 || true)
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
    echo "no main window of $name appeared; its output:"
    cat "$XDG_RUNTIME_DIR/out.txt"
    exit 1
  ' sh "$1" "$2" "$3" >"$tmp/result.txt" 2>&1
    rc=$?
    set -e
    if [ $rc -ne 0 ] && [ $attempt -lt 3 ] && grep -q "could not connect to display" "$tmp/result.txt"; then
      attempt=$((attempt + 1))
      continue
    fi
    cat "$tmp/result.txt"
    return $rc
  done
}
