#!/bin/sh
# Another program has Quillmast send a memo: `quillmast SUBJECT memo.htm list.xls` on a virtual X
# display, sending through the mail store with msmtp to a local SMTP peer (aiosmtpd). The result
# message is answered with Return as a person would; no other window may wait for a click. Checks
# the exit status and the received messages: the memo's local picture inline (a "cid:" reference
# and an image part), the remote one left as it was. A second run with a peer that is not there
# sends nothing and must say so in its exit status.
# Usage: quillmast-command-line.sh PROGRAM
. "$(dirname "$0")/window-lib.sh"
prog=$1
py=/usr/bin/python3
port=$($py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
$py -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$tmp/received" >"$tmp/smtpd.txt" 2>&1 &
smtpd=$!
trap 'kill $smtpd 2>/dev/null || true; rm -rf "$tmp"' EXIT
i=0
until $py -c "import socket, sys; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "the SMTP peer did not start"; cat "$tmp/smtpd.txt"; exit 1; }
  sleep 0.1
done

mkdir -p "$XDG_DATA_HOME/kws/Mail" "$tmp/campaigns" "$tmp/caller"
settings() {
  printf 'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\KWS]\r\n"SendmailCommand"="msmtp --host=127.0.0.1 --port=%s --auth=off --tls=off"\r\n' "$1"
  printf '\r\n[HKEY_CURRENT_USER\\Software\\KWS\\Quillmast]\r\n"EmailCampFolder"="%s"\r\n"EmailAddress"="secretary@club.test"\r\n' "$tmp/campaigns"
}
$py - "$tmp/caller" <<'EOF'
import struct, sys, zlib, xlwt
folder = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
rows = b"".join(b"\0" + b"\xc8\x1e\x1e" * 40 for _ in range(30))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 40, 30, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(folder + "/crest.png", "wb").write(png)
open(folder + "/memo.htm", "w").write('<html><body><img src="crest.png"><p>Dear {First},</p>'
                                      '<img src="https://pictures.example.test/remote.png"></body></html>')
book = xlwt.Workbook()
sheet = book.add_sheet("Sheet1")
for r, row in enumerate([["", "Email", "First"], ["", "ann@members.test", "Ann"], ["", "bob@members.test", "Bob"]]):
    for c, v in enumerate(row):
        sheet.write(r, c, v)
book.save(folder + "/list.xls")
EOF

# run_call: runs the program's command-line send and prints its exit status.
run_call() {
  on_display sh -c '
    cd "$1"
    "$2" "Dinner: are you coming?" memo.htm list.xls >"$XDG_RUNTIME_DIR/out.txt" 2>&1 &
    pid=$!
    i=0
    while kill -0 $pid 2>/dev/null && [ $i -lt 600 ]; do
      windows=$(xwininfo -root -tree 2>/dev/null || true)
      case $windows in *\"fKwTips\"*) echo "tips window shown" ;; esac
      # The result message: Return on the window that has the focus.
      case $windows in *\"Quillmast\"*) xdotool key Return 2>/dev/null || true ;; esac
      sleep 0.5
      i=$((i + 1))
    done
    kill $pid 2>/dev/null && echo "still running"
    wait $pid
    echo "exit=$?"
  ' sh "$tmp/caller" "$prog"
}

settings "$port" >"$KWS_REGISTRY"
result=$(run_call 1)
echo "$result"
! echo "$result" | grep -q "tips window shown" || { echo "a command-line send shows no tips window"; exit 1; }
echo "$result" | grep -qx "exit=0" || { echo "a full send must exit 0"; cat "$XDG_RUNTIME_DIR/out.txt"; exit 1; }
received=$($py - "$tmp/received" <<'EOF'
import mailbox, sys
for m in sorted(mailbox.Maildir(sys.argv[1], create=False), key=lambda m: m["X-RcptTo"]):
    html = [p for p in m.walk() if p.get_content_type() == "text/html"][0].get_payload(decode=True).decode()
    cids = [p["Content-ID"].strip("<>") for p in m.walk() if p.get_content_maintype() == "image"]
    inline = len(cids) == 1 and ("cid:" + cids[0]) in html and 'src="crest.png"' not in html
    remote = "https://pictures.example.test/remote.png" in html
    print(m["X-RcptTo"], m["Subject"], "inline" if inline else "NOT-INLINE", "remote" if remote else "NO-REMOTE", sep=" | ")
EOF
)
echo "$received"
expected="ann@members.test | Dinner: are you coming? | inline | remote
bob@members.test | Dinner: are you coming? | inline | remote"
[ "$received" = "$expected" ] || { echo "the received messages differ; expected:"; echo "$expected"; exit 1; }

# Nothing sent: no peer listens on the port given.
dead=$($py -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
settings "$dead" >"$KWS_REGISTRY"
result=$(run_call 2)
echo "$result"
echo "$result" | grep -qx "exit=4" || { echo "a send that sent nothing must exit 4"; cat "$XDG_RUNTIME_DIR/out.txt"; exit 1; }
echo "command-line send: statuses and inline pictures as expected"
