#!/usr/bin/python3
"""A TCP server on 127.0.0.1 for socket tests.

Modes: echo (sends back what arrives), sink (accepts and never reads), lines (sends scripted
chunks with pauses, read from argv as Python string literals, then closes).
Usage: echo_server.py PORT MODE [CHUNK ...]
"""
import ast
import sys
import time

from loopback import accept_one

port, mode = int(sys.argv[1]), sys.argv[2]
srv, conn = accept_one(port)
if mode == "echo":
    while True:
        d = conn.recv(65536)
        if not d:
            break
        conn.sendall(d)
elif mode == "sink":
    time.sleep(600)
elif mode == "lines":
    for chunk in sys.argv[3:]:
        conn.sendall(ast.literal_eval(chunk))
        time.sleep(0.15)
    conn.close()
