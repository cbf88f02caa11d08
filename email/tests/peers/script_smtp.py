#!/usr/bin/python3
"""A scripted SMTP server for the e-mail engine's tests (loopback only, one thread per client).

It answers every command with a fixed reply unless told otherwise, and writes what each
connection sent, line by line and byte for byte, to OUTDIR/session-N.log; the line "<closed>" ends
a session's log when the client closed the connection. Each message whose DATA ended with "."
is stored as OUTDIR/msg-N.eml (dot-stuffing undone).

Options:
  --host H --port P --outdir DIR
  --reply VERB=TEXT   answer VERB (HELO, EHLO, MAIL, RCPT, DATA, END for the final ".", QUIT,
                      RSET, NOOP) with TEXT, e.g. RCPT=550 5.1.1 no such user (repeatable)
  --stall VERB        never answer VERB; the connection stays open (repeatable)
  --ehlo-ext EXT      an extra line of the EHLO reply, e.g. SMTPUTF8 (repeatable)
"""
import argparse
import os
import socket
import threading

lock = threading.Lock()
counter = {"session": 0, "msg": 0}


def serve(conn, args):
    with lock:
        counter["session"] += 1
        n = counter["session"]
    log = open(os.path.join(args.outdir, "session-%d.log" % n), "wb", buffering=0)
    replies = {"HELO": "250 script.test", "MAIL": "250 2.1.0 ok", "RCPT": "250 2.1.5 ok",
               "DATA": "354 go ahead", "END": "250 2.0.0 queued", "QUIT": "221 2.0.0 bye",
               "RSET": "250 ok", "NOOP": "250 ok"}
    for r in args.reply:
        verb, text = r.split("=", 1)
        replies[verb.upper()] = text
    stalls = {s.upper() for s in args.stall}
    held = []

    def say(text):
        conn.sendall(text.encode() + b"\r\n")

    say("220 script.test ESMTP ready")
    buf = b""
    in_data = False
    message = []
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            buf += chunk
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                log.write(line + b"\n")
                if in_data:
                    if line == b".":
                        in_data = False
                        with lock:
                            counter["msg"] += 1
                            m = counter["msg"]
                        with open(os.path.join(args.outdir, "msg-%d.eml" % m), "wb") as f:
                            f.write(b"".join(l + b"\r\n" for l in message))
                        message = []
                        if "END" not in stalls:
                            say(replies["END"])
                    else:
                        message.append(line[1:] if line.startswith(b".") else line)
                    continue
                verb = line.split(b" ", 1)[0].split(b":", 1)[0].decode("latin-1").upper()
                if verb in stalls:
                    held.append(line)
                    continue
                if verb == "EHLO":
                    lines = ["250-script.test"] + ["250-" + e for e in args.ehlo_ext] + ["250 8BITMIME"]
                    if "EHLO" in replies:
                        lines = [replies["EHLO"]]
                    for l in lines:
                        say(l)
                    continue
                text = replies.get(verb, "502 5.5.2 not implemented")
                say(text)
                if verb == "DATA" and text.startswith("354"):
                    in_data = True
                if verb == "QUIT" and text.startswith("221"):
                    conn.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    log.write(b"<closed>\n")
    log.close()
    conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--outdir", default=".")
    p.add_argument("--reply", action="append", default=[])
    p.add_argument("--stall", action="append", default=[])
    p.add_argument("--ehlo-ext", action="append", default=[])
    args = p.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(50)
    print("READY", flush=True)
    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c, args), daemon=True).start()


if __name__ == "__main__":
    main()
