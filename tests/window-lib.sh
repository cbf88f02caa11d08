# Shared by the end-to-end window checks: sourced, never run. Gives the program empty user folders,
# as on a new machine, and waits on a virtual X display of its own for its main window.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" KWS_REGISTRY="$tmp/config/kws/user.reg" QT_QPA_PLATFORM=xcb
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$tmp/config/kws"
chmod 700 "$XDG_RUNTIME_DIR"

# on_display COMMAND [ARG...]: runs COMMAND on a virtual X display of its own and returns its
# status. The X server looks for a free display number itself and tells it back when it accepts
# connections (-displayfd), so test runs that start displays at the same time never race for one.
on_display() {
  dfile=$(mktemp "$tmp/display.XXXXXX")
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$dfile" >"$dfile.log" 2>&1 &
  xpid=$!
  waited=0
  while ! grep -q '^[0-9][0-9]*$' "$dfile" 2>/dev/null; do
    if ! kill -0 $xpid 2>/dev/null || [ $waited -ge 600 ]; then
      echo "the virtual X display did not start:"; cat "$dfile.log"
      kill $xpid 2>/dev/null || true
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  set +e
  DISPLAY=":$(cat "$dfile")" XAUTHORITY=/dev/null "$@"
  rc=$?
  set -e
  kill $xpid 2>/dev/null || true
  wait $xpid 2>/dev/null || true
  return $rc
}

# wait_for_window PROGRAM NAME PATTERN: starts PROGRAM and waits until a window whose caption
# matches PATTERN (grep -o, quotes included) is shown while the program still runs.
wait_for_window() {
  on_display sh -c '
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
  ' sh "$1" "$2" "$3"
}
