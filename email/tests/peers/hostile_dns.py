#!/usr/bin/python3
"""A DNS server on 127.0.0.1 that answers MX queries with crafted, mostly broken replies.

The first label of the question picks the reply:
  good      two MX records (preference 20 and 10)
  trunc     the TC bit set over UDP; over TCP the whole answer (two MX records)
  truncdead the TC bit set over UDP; over TCP the connection closes without a reply
  wrongid   the reply carries another id (the client must keep waiting)
  otherq    the reply answers another question
  loop      an MX name whose compression pointer points at itself
  forward   an MX name whose pointer points past the end of the reply
  many      60 MX records
  servfail  RCODE 2
  nxdomain  RCODE 3
  short     an 11-byte datagram
  query     a datagram with QR clear
  silent    no answer at all
Usage: hostile_dns.py PORT
"""
import socket
import struct
import sys
import threading

from dnslib import DNSRecord, RR, QTYPE, MX, RCODE


def reply_for(data, tcp=False):
    q = DNSRecord.parse(data)
    qname = str(q.q.qname)
    mode = qname.split(".")[0]
    r = q.reply()
    if mode == "good":
        r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx20." + qname, 20), ttl=60))
        r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx10." + qname, 10), ttl=60))
        return r.pack()
    if mode in ("trunc", "truncdead"):
        if tcp and mode == "trunc":
            r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx20." + qname, 20), ttl=60))
            r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx10." + qname, 10), ttl=60))
            return r.pack()
        if tcp:
            return None
        r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx." + qname, 10), ttl=60))
        r.header.tc = 1
        return r.pack()
    if mode == "wrongid":
        r.add_answer(RR(qname, QTYPE.MX, rdata=MX("mx." + qname, 10), ttl=60))
        r.header.id = (q.header.id + 1) & 0xFFFF
        return r.pack()
    if mode == "otherq":
        other = DNSRecord.question("someone.else.test", "MX")
        o = other.reply()
        o.header.id = q.header.id
        o.add_answer(RR("someone.else.test", QTYPE.MX, rdata=MX("mx.else.test", 10), ttl=60))
        return o.pack()
    if mode in ("loop", "forward"):
        # One MX answer built by hand: its exchange is a lone compression pointer that points
        # at itself (loop) or far past the end of the reply (forward).
        body = struct.pack(">HHHHHH", q.header.id, 0x8180, 1, 1, 0, 0) + data[12:]  # the question as asked
        pos_name = len(body) + 2 + 10 + 2  # owner pointer, fixed fields, preference
        target = pos_name if mode == "loop" else 0x3FFF
        rdata = struct.pack(">HH", 10, 0xC000 | target)
        ans = struct.pack(">H", 0xC00C) + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata
        return body + ans
    if mode == "many":
        for i in range(60):
            r.add_answer(RR(qname, QTYPE.MX, rdata=MX("m%d.%s" % (i, qname), i), ttl=60))
        return r.pack()
    if mode == "servfail":
        r.header.rcode = RCODE.SERVFAIL
        return r.pack()
    if mode == "nxdomain":
        r.header.rcode = RCODE.NXDOMAIN
        return r.pack()
    if mode == "short":
        return r.pack()[:11]
    if mode == "query":
        return q.pack()
    return None


def serve_tcp(port):
    t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind(("127.0.0.1", port))
    t.listen(16)
    while True:
        c, _ = t.accept()
        try:
            c.settimeout(5)
            head = c.recv(2, socket.MSG_WAITALL)
            data = c.recv(struct.unpack(">H", head)[0], socket.MSG_WAITALL)
            out = reply_for(data, tcp=True)
            if out is not None:
                c.sendall(struct.pack(">H", len(out)) + out)
        except Exception as e:
            print("tcp error:", e, flush=True)
        finally:
            c.close()


def main():
    port = int(sys.argv[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    threading.Thread(target=serve_tcp, args=(port,), daemon=True).start()
    print("READY", flush=True)
    while True:
        data, peer = s.recvfrom(4096)
        try:
            out = reply_for(data)
        except Exception as e:  # a broken query is not our test's subject
            print("error:", e, flush=True)
            continue
        if out is not None:
            s.sendto(out, peer)


if __name__ == "__main__":
    main()
