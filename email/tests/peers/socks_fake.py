#!/usr/bin/python3
"""A scripted SOCKS 5 proxy on 127.0.0.1 for the socket tests (it connects nowhere).

Modes:
  longname  the connect reply names a bound host of 250 bytes (longer than any sane buffer)
  data3     the connect reply (IPv4) is followed in the same packet by b"abc"
  slowauth  asks for user/password and sends its answer one byte at a time
Usage: socks_fake.py PORT MODE
"""
import socket
import struct
import sys
import time

from loopback import accept_one

port, mode = int(sys.argv[1]), sys.argv[2]
srv, c = accept_one(port)
greeting = c.recv(3)
if mode == "slowauth":
    c.sendall(b"\x05\x02")
    auth = c.recv(600)
    for b in (b"\x01", b"\x00"):
        c.sendall(b)
        time.sleep(0.2)
else:
    c.sendall(b"\x05\x00")
request = c.recv(600)
if mode == "longname":
    c.sendall(b"\x05\x00\x00\x03" + bytes([250]) + b"h" * 250 + b"\x00\x19")
else:
    reply = b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", 25)
    c.sendall(reply + (b"abc" if mode == "data3" else b""))
time.sleep(5)
