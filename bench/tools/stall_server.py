#!/usr/bin/env python3
"""A server on 127.0.0.1 that starts every answer and then stalls, for run_bench.sh.

    stall_server.py --port-file FILE [--length BYTES] [--send BYTES]
                    [--lifetime SECONDS] [--max-connections N]

Listens on a free loopback port and writes its number to FILE once it
accepts. Every connection gets "HTTP/1.1 200 OK" with a Content-Length of
--length (10 MiB), then --send (1000) body bytes (none for HEAD), and then
nothing more: the connection stays open until the server ends. The server
ends by itself after --lifetime (180) seconds; connections beyond
--max-connections (32) are closed unanswered.
"""
import argparse
import os
import socket
import threading
import time


def read_head(conn, deadline):
    """The request head, or b"" if the peer closed or took too long."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        left = deadline - time.monotonic()
        if left <= 0:
            return b""
        conn.settimeout(left)
        try:
            chunk = conn.recv(4096)
        except OSError:
            return b""
        if not chunk:
            return b""
        data += chunk
    return data


def serve(conn, a, end):
    head = read_head(conn, min(end, time.monotonic() + 10))
    if not head:
        conn.close()
        return
    answer = ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Content-Length: %d\r\nConnection: keep-alive\r\n\r\n" % a.length).encode()
    if not head.startswith(b"HEAD "):
        answer += b"\0" * a.send
    try:
        conn.sendall(answer)
    except OSError:
        pass
    # Held open, silent, until the server ends (the socket closes with it).


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--length", type=int, default=10 << 20)
    p.add_argument("--send", type=int, default=1000)
    p.add_argument("--lifetime", type=float, default=180.0)
    p.add_argument("--max-connections", type=int, default=32)
    a = p.parse_args()

    end = time.monotonic() + a.lifetime
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.getsockname()[1])
    os.replace(tmp, a.port_file)

    held = []
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        srv.settimeout(min(left, 1.0))
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        if len(held) >= a.max_connections:
            conn.close()
            continue
        held.append(conn)
        threading.Thread(target=serve, args=(conn, a, end), daemon=True).start()
    for conn in held:
        try:
            conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
