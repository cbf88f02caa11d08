#!/bin/sh
# Starts Draftwell on a virtual X display with empty user folders, as on a new machine, and waits
# for its main window (caption "Draftwell"); then checks that the first start seeded the user's
# Draftwell folder with the installed defaults.
# Usage: draftwell-window.sh PROGRAM
. "$(dirname "$0")/window-lib.sh"
wait_for_window "$1" Draftwell '"Draftwell"'
for f in Values.TXT Banner.jpg; do
  if [ ! -f "$XDG_DATA_HOME/kws/Draftwell/Images/$f" ]; then
    echo "the first start did not seed $f into the user's Draftwell folder"
    exit 1
  fi
done
echo "user folder seeded"
