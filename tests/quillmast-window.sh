#!/bin/sh
# Starts Quillmast on a virtual X display with empty user folders, as on a new machine, and waits
# for its main window: the caption "Quillmast" and the version. The start-up tips are switched off
# in the new settings file, so the main window is the only window to wait for.
# Usage: quillmast-window.sh PROGRAM
. "$(dirname "$0")/window-lib.sh"
printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\KWS]\r\n"ShowStartupTips_Quillmast"=dword:00000000\r\n' >"$KWS_REGISTRY"
wait_for_window "$1" Quillmast '"Quillmast [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*"'
