#!/usr/bin/env python3
"""tarnel-daemon beside aria2c, both on loopback, in the same run.

Cases (each peer in turn, the order alternating between rounds):
  multicall  1000 aria2.addUri (paused) in one system.multicall: seconds
  tellActive aria2.tellActive with 256 downloads running: median seconds
  idle       CPU seconds the process uses over 20 s with 256 trickling
             downloads and a client polling tellActive every second

Usage: bench/daemon_rpc.py DAEMON [ROUNDS]  (DAEMON: a built tarnel-daemon)
Prints a Markdown table of figures and ratios (daemon / aria2c).
"""
import asyncio
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SECRET = "bench-secret"
RUNNING = 256


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, *params):
    body = json.dumps({"jsonrpc": "2.0", "id": "b", "method": method,
                       "params": ["token:" + SECRET, *params]}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, body)
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.loads(reply.read())["result"]


def multicall(port, calls):
    body = json.dumps({"jsonrpc": "2.0", "id": "b", "method": "system.multicall",
                       "params": [[{"methodName": m, "params": ["token:" + SECRET, *p]}
                                   for m, p in calls]]}).encode()
    request = urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, body)
    with urllib.request.urlopen(request, timeout=120) as reply:
        return json.loads(reply.read())["result"]


class Trickle:
    """A loopback server whose answers announce 1 GiB and send a byte a second."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.port = free_port()
        self.ready = threading.Event()
        threading.Thread(target=self.run, daemon=True).start()
        self.ready.wait()

    async def serve(self, reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n")
            while True:
                writer.write(b"x")
                await writer.drain()
                await asyncio.sleep(1)
        except Exception:
            pass
        finally:
            writer.close()

    def run(self):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self.serve, "127.0.0.1", self.port, backlog=1024))
        self.ready.set()
        self.loop.run_forever()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peer:
    def __init__(self, name, daemon, folder):
        self.name, self.daemon, self.folder = name, daemon, folder

    def start(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        if self.name == "aria2c":
            self.port = free_port()
            self.process = subprocess.Popen(
                ["aria2c", "--no-conf", "--enable-rpc", "--rpc-secret=" + SECRET,
                 "--rpc-listen-port=%d" % self.port, "--dir=" + self.folder, "--quiet",
                 "--max-concurrent-downloads=%d" % RUNNING, "--disable-ipv6",
                 "--file-allocation=none", "--max-download-result=2000"],
                stdout=subprocess.DEVNULL)
            for _ in range(500):
                try:
                    call(self.port, "aria2.getVersion")
                    break
                except Exception:
                    time.sleep(0.02)
        else:
            env = dict(os.environ, HOME=self.folder, XDG_CONFIG_HOME=self.folder + "/.config")
            self.process = subprocess.Popen(
                [self.daemon, "--rpc-listen-port=0", "--rpc-secret=" + SECRET,
                 "--dir=" + self.folder + "/dl", "--db-dir=" + self.folder + "/db",
                 "--max-concurrent-downloads=%d" % RUNNING],
                stdout=subprocess.PIPE, env=env)
            self.port = int(self.process.stdout.readline().decode().rsplit(":", 1)[1])

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def measure(peer, trickle):
    figures = {}
    peer.start()
    try:
        calls = [("aria2.addUri", [["http://127.0.0.1:%d/p%d" % (trickle.port, i)],
                                   {"pause": "true"}]) for i in range(1000)]
        t = time.perf_counter()
        multicall(peer.port, calls)
        figures["multicall"] = time.perf_counter() - t
        call(peer.port, "aria2.purgeDownloadResult")
        for entry in call(peer.port, "aria2.tellWaiting", 0, 2000, ["gid"]):
            call(peer.port, "aria2.remove", entry["gid"])
        multicall(peer.port, [("aria2.addUri", [["http://127.0.0.1:%d/r%d" % (trickle.port, i)]])
                              for i in range(RUNNING)])
        deadline = time.time() + 60
        while time.time() < deadline:
            active = call(peer.port, "aria2.tellActive", ["completedLength"])
            if len(active) == RUNNING and all(int(a["completedLength"]) > 0 for a in active):
                break
            time.sleep(0.2)
        samples = []
        for _ in range(20):
            t = time.perf_counter()
            call(peer.port, "aria2.tellActive")
            samples.append(time.perf_counter() - t)
        figures["tellActive"] = statistics.median(samples)
        before = cpu_seconds(peer.process.pid)
        for _ in range(20):
            call(peer.port, "aria2.tellActive")
            time.sleep(1)
        figures["idle"] = cpu_seconds(peer.process.pid) - before
    finally:
        peer.stop()
    return figures


def main():
    daemon = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    scratch = tempfile.mkdtemp(prefix="tarnel-bench-rpc-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    trickle = Trickle()
    peers = [Peer("tarnel-daemon", daemon, scratch + "/t"), Peer("aria2c", daemon, scratch + "/a")]
    results = {p.name: {"multicall": [], "tellActive": [], "idle": []} for p in peers}
    try:
        for r in range(rounds):
            for peer in (peers if r % 2 == 0 else peers[::-1]):
                for key, value in measure(peer, trickle).items():
                    results[peer.name][key].append(value)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    rows = [("multicall", "1000 addUri in one system.multicall", "s"),
            ("tellActive", "tellActive, %d running" % RUNNING, "s"),
            ("idle", "CPU over 20 s, %d trickling, tellActive each second" % RUNNING, "s")]
    print("| case | tarnel-daemon | aria2c | ratio (daemon / aria2c) |")
    print("|---|---|---|---|")
    for key, label, unit in rows:
        t = statistics.median(results["tarnel-daemon"][key])
        a = statistics.median(results["aria2c"][key])
        print("| %s | %.4f %s | %.4f %s | %.2f |" % (label, t, unit, a, unit, t / a if a else float("nan")))


if __name__ == "__main__":
    main()
