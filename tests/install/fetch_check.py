#!/usr/bin/env python3
"""fetch_check.py HOST: runs README.md's host (HOST LINK FILE) against an HTTP
server on 127.0.0.1 serving a scratch folder. The host must save a file that is
byte-identical to the served one, and must fail, naming the status, for a link
the server answers with 404."""
import functools
import http.server
import os
import subprocess
import sys
import tempfile
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def run_host(host, url, saved, cwd):
    env = dict(os.environ)
    # No file manager is opened for the completed download.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    # The time-out only guards against a hung host.
    return subprocess.run([host, url, saved], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def main():
    host = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        served = os.path.join(work, "served")
        os.mkdir(served)
        body = os.urandom(3 * 1024 * 1024 + 17)
        with open(os.path.join(served, "payload.bin"), "wb") as f:
            f.write(body)
        server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=served))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        try:
            saved = os.path.join(work, "saved.bin")
            done = run_host(host, base + "payload.bin", saved, work)
            if done.returncode != 0:
                sys.exit("the host failed (%d):\n%s%s" % (done.returncode, done.stdout, done.stderr))
            with open(saved, "rb") as f:
                if f.read() != body:
                    sys.exit("the saved file differs from the served one")

            missing = run_host(host, base + "missing.bin", os.path.join(work, "missing.bin"), work)
            if missing.returncode != 1 or "404" not in missing.stderr:
                sys.exit("a 404 gave (%d):\n%s%s" % (missing.returncode, missing.stdout,
                                                    missing.stderr))
        finally:
            server.shutdown()
            server.server_close()


if __name__ == "__main__":
    main()
