"""The one connection of a scripted test peer on 127.0.0.1.

accept_one(port) listens on the port, says READY on stdout (what the tests wait for), accepts a
single client and turns Nagle's delay off on it. The listening socket comes back too: kept open,
later clients wait in its backlog as they did before.
"""
import socket


def accept_one(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(5)
    print("READY", flush=True)
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return srv, conn
