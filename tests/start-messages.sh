#!/bin/sh
# What each program tells its user when it cannot start as usual, on a virtual X display with
# empty user folders:
#  - a damaged settings file: one message box that names the file and its line; Return closes it
#    and the program ends on its own with status 2 (no abort, no crash report, nothing written);
#  - Draftwell's own message boxes carry "Draftwell" and its version in their title.
# Usage: start-messages.sh QUILLMAST DRAFTWELL
. "$(dirname "$0")/window-lib.sh"
quillmast=$1 draftwell=$2

# run_box PROGRAM PATTERN [keep]: starts PROGRAM, waits for a window whose caption matches
# PATTERN, presses Return in it and waits for the program to end; prints "ended RC" or what went
# wrong. With "keep" the program is meant to go on after the box: it is ended by the script.
run_box() {
  on_display sh -c '
    prog=$1 pattern=$2 keep=${3:-}
    "$prog" >"$XDG_RUNTIME_DIR/out.txt" 2>&1 &
    pid=$!
    win=""
    i=0
    while [ $i -lt 240 ]; do
      win=$(xdotool search --name "$pattern" 2>/dev/null | head -n 1 || true)
      [ -n "$win" ] && break
      kill -0 $pid 2>/dev/null || break
      sleep 0.5
      i=$((i + 1))
    done
    if [ -z "$win" ]; then
      echo "no window matching $pattern; output:"; cat "$XDG_RUNTIME_DIR/out.txt"
      kill $pid 2>/dev/null; exit 1
    fi
    echo "shown: $(xdotool getwindowname "$win")"
    xdotool search --name "$pattern" 2>/dev/null | wc -l | sed "s/^/boxes: /"
    if [ "$keep" = keep ]; then kill $pid; wait $pid 2>/dev/null; exit 0; fi
    xdotool key --window "$win" Return 2>/dev/null
    i=0
    while kill -0 $pid 2>/dev/null && [ $i -lt 120 ]; do sleep 0.5; i=$((i + 1)); done
    if kill -0 $pid 2>/dev/null; then echo "still running after the box was answered"; kill $pid; exit 1; fi
    wait $pid; echo "ended $?"
    cat "$XDG_RUNTIME_DIR/out.txt"
  ' sh "$1" "$2" "${3:-}"
}

fail() { echo "FAIL: $*"; exit 1; }

for prog in "$quillmast" "$draftwell"; do
  rm -rf "$XDG_DATA_HOME" "$tmp/config/kws"/*
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\KWS]\r\n"UserName"=dword:zz\r\n' >"$KWS_REGISTRY"
  before=$(cat "$KWS_REGISTRY")
  out=$(run_box "$prog" '^KWS$') || { echo "$out"; fail "$(basename "$prog"): no message for the damaged settings file"; }
  echo "$out"
  echo "$out" | grep -q "^boxes: 1$" || fail "$(basename "$prog"): more than one box"
  echo "$out" | grep -q "^ended 2$" || fail "$(basename "$prog"): did not end cleanly after the message"
  echo "$out" | grep -qi "terminate\|abort\|report was written" && fail "$(basename "$prog"): ended through an abort"
  [ "$(cat "$KWS_REGISTRY")" = "$before" ] || fail "$(basename "$prog"): the settings file was changed"
  [ -d "$XDG_DATA_HOME/kws/crash" ] && [ -n "$(ls -A "$XDG_DATA_HOME/kws/crash")" ] && fail "crash report written"
done

# Draftwell's own boxes: a template line indented two levels at once is told in a box titled
# with the program's name and version.
rm -rf "$XDG_DATA_HOME" "$tmp/config/kws"/*
mkdir -p "$XDG_DATA_HOME/kws/Draftwell/Images"
printf '<HTML>\r\n\t\t<BODY>\r\n</HTML>\r\n' >"$XDG_DATA_HOME/kws/Draftwell/Images/Master.TXT"
out=$(run_box "$draftwell" '^Draftwell [0-9]' keep) || { echo "$out"; fail "draftwell: no box titled Draftwell"; }
echo "$out"
echo "$out" | grep -q "^boxes: 1$" || fail "draftwell: more than one box for one template fault"
echo "start messages understood"
