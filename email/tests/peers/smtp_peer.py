#!/usr/bin/python3
"""A scripted SMTP server for the e-mail engine's tests (aiosmtpd, loopback only).

Every accepted message is written to OUTDIR/<n>.eml, with one JSON line per message in
OUTDIR/log.jsonl ({"from", "rcpts", "file"}); every AUTH attempt that reaches the
authenticator adds {"auth": mechanism, "user": ...} to the log.

Options:
  --host H --port P --outdir DIR
  --refuse ADDR=CODE   answer RCPT TO for ADDR with CODE (repeatable)
  --tls CERT KEY       offer STARTTLS with this certificate
  --auth USER:PASS     accept AUTH PLAIN, LOGIN and CRAM-MD5 with these credentials
  --auth-in-clear      allow AUTH without TLS (the server then offers it in the clear)
  --mode stall|banner421   stall: accept and never speak; banner421: greet with 421 and close
"""
import argparse
import asyncio
import base64
import hmac
import json
import os
import socket
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, SMTP


def plain_server(args):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(50)
    print("READY", flush=True)
    held = []
    while True:
        c, _ = srv.accept()
        if args.mode == "banner421":
            c.sendall(b"421 mx.busy.test Service not available, try later\r\n")
            c.close()
        else:
            held.append(c)  # stall: never a word


class Handler:
    def __init__(self, args):
        self.args = args
        self.refuse = dict(r.split("=", 1) for r in args.refuse)
        self.count = 0
        self.lock = threading.Lock()
        self.user, self.password = (args.auth.split(":", 1) if args.auth else (None, None))

    def log(self, entry):
        with self.lock:
            with open(os.path.join(self.args.outdir, "log.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        code = self.refuse.get(address.lower())
        if code:
            return "%s 5.1.1 <%s>: refused by test" % (code, address)
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            name = "%d-%d.eml" % (os.getpid(), self.count)
        with open(os.path.join(self.args.outdir, name), "wb") as f:
            f.write(envelope.original_content or envelope.content)
        self.log({"from": envelope.mail_from, "rcpts": envelope.rcpt_tos, "file": name,
                  "peer": session.peer[0]})
        return "250 2.0.0 queued"

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%d.%d@mx.relay.test>" % (os.getpid(), time.time_ns())).encode()
        response = await server.challenge_auth(challenge)
        if not isinstance(response, bytes):
            return AuthResult(success=False, handled=False)
        user, _, digest = response.decode().partition(" ")
        want = hmac.new(self.password.encode(), challenge, "md5").hexdigest()
        self.log({"auth": "CRAM-MD5", "user": user, "ok": user == self.user and digest == want,
                  "tls": server.session.ssl is not None})
        if user == self.user and hmac.compare_digest(digest, want):
            return AuthResult(success=True)
        return AuthResult(success=False, handled=False, message="535 5.7.8 Authentication credentials invalid")

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == self.user and auth_data.password.decode() == self.password
        self.log({"auth": mechanism, "user": auth_data.login.decode(), "ok": ok,
                  "tls": session.ssl is not None})
        return AuthResult(success=ok)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--outdir", default=".")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--tls", nargs=2)
    p.add_argument("--auth")
    p.add_argument("--auth-in-clear", action="store_true")
    p.add_argument("--mode")
    args = p.parse_args()
    args.refuse = [r.lower() for r in args.refuse]
    if args.mode:
        plain_server(args)
        return
    handler = Handler(args)
    kw = {}
    if args.tls:
        import ssl
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        kw["tls_context"] = ctx
    if args.auth:
        kw["authenticator"] = handler.authenticator
        kw["auth_require_tls"] = not args.auth_in_clear
    else:
        kw["auth_exclude_mechanism"] = ["PLAIN", "LOGIN", "CRAM-MD5"]
    ctl = Controller(handler, hostname=args.host, port=args.port, server_hostname="mx.relay.test",
                     ready_timeout=10, **kw)
    ctl.start()
    print("READY", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        ctl.stop()


if __name__ == "__main__":
    main()
