#!/usr/bin/env python3
"""A file server on 127.0.0.1 that paces every connection, for run_bench.sh.

    paced_server.py --root DIR --port-file FILE [--rate BYTES_PER_S]
                    [--slow-nth N] [--slow-share D] [--lifetime SECONDS]

Serves the files under DIR with GET and HEAD over HTTP/1.1 with keep-alive:
a single byte range ("Range: bytes=A-B", "A-" or "-N") gets a 206, honoured
only while If-Range (when sent) matches the file's strong ETag; any other
request a 200. Each connection sends its bodies at --rate (2 MiB/s), evenly,
in pieces of a fiftieth of a second. The connections whose first request
asks for a link with "slow" in its query are counted per link (path and
query), and the --slow-nth (2nd) of them is paced at a --slow-share (10th)
of the rate, for every request it carries: the same link with another query
(say ?run=3&slow) starts the count again, and a link without "slow" has no
slow connection. The port (a free one) is written to FILE once the server
accepts; it ends by itself after --lifetime (600) seconds.
"""
import argparse
import email.utils
import os
import socket
import threading
import time
import urllib.parse

counts = {}
counts_lock = threading.Lock()


def read_head(conn, pending):
    """The next request head and what follows it, or (None, b"")."""
    data = pending
    while b"\r\n\r\n" not in data:
        if len(data) > 65536:
            return None, b""
        try:
            chunk = conn.recv(65536)
        except OSError:
            return None, b""
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def parse_range(value, size):
    """(first, last) of a single byte range, or None."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, _, last = value[6:].strip().partition("-")
    try:
        if first == "":
            n = int(last)
            return (max(0, size - n), size - 1) if n > 0 else None
        a = int(first)
        b = int(last) if last else size - 1
    except ValueError:
        return None
    if a >= size or b < a:
        return None
    return a, min(b, size - 1)


def send_paced(conn, f, first, count, rate):
    piece = max(4096, rate // 50)
    start = time.monotonic()
    sent = 0
    f.seek(first)
    while sent < count:
        data = f.read(min(piece, count - sent))
        if not data:
            return False
        conn.sendall(data)
        sent += len(data)
        wait = start + sent / rate - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    return True


def serve(conn, a):
    rate = None
    pending = b""
    try:
        while True:
            head, pending = read_head(conn, pending)
            if head is None:
                return
            lines = head.split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            url = urllib.parse.urlsplit(target)
            if rate is None:
                rate = a.rate
                if "slow" in url.query:
                    with counts_lock:
                        n = counts.get(target, 0) + 1
                        counts[target] = n
                    if n == a.slow_nth:
                        rate = max(1, a.rate // a.slow_share)
            path = os.path.realpath(os.path.join(a.root, urllib.parse.unquote(url.path).lstrip("/")))
            if not path.startswith(os.path.realpath(a.root) + os.sep) or not os.path.isfile(path):
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                continue
            st = os.stat(path)
            size = st.st_size
            etag = '"%x-%x"' % (size, st.st_mtime_ns)
            span = parse_range(fields.get("range"), size)
            if span and "if-range" in fields and fields["if-range"] != etag:
                span = None
            common = ("ETag: %s\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\n"
                      "Content-Type: application/octet-stream\r\n"
                      % (etag, email.utils.formatdate(st.st_mtime, usegmt=True)))
            if span:
                first, last = span
                status = "206 Partial Content"
                common += "Content-Range: bytes %d-%d/%d\r\n" % (first, last, size)
            else:
                first, last = 0, size - 1
                status = "200 OK"
            count = last - first + 1
            conn.sendall(("HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n" % (status, common, count)).encode())
            if method == "HEAD":
                continue
            with open(path, "rb") as f:
                if not send_paced(conn, f, first, count, rate):
                    return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--rate", type=int, default=2 << 20)
    p.add_argument("--slow-nth", type=int, default=2)
    p.add_argument("--slow-share", type=int, default=10)
    p.add_argument("--lifetime", type=float, default=600.0)
    a = p.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    listener.settimeout(0.5)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % listener.getsockname()[1])
    os.rename(tmp, a.port_file)
    end = time.monotonic() + a.lifetime
    while time.monotonic() < end:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(conn, a), daemon=True).start()


if __name__ == "__main__":
    main()
