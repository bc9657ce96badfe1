#!/usr/bin/env python3
"""Runs one command and reports what it cost, for run_bench.sh.

    measure.py [--first-byte FILE] [--complete FILE BYTES]... [--stop-when-complete]
               [--progress BYTES] [--timeout SECONDS] [--cwd DIR] [--quiet] -- COMMAND...

Prints one line of key=value fields: wall (seconds from just before the
command starts until it ends), user and sys (CPU seconds of the command and
its children), maxrss_kb (peak resident memory of the command, as GNU time
reports it: the wait4 figure of a child forked from Python would count the
Python interpreter's pages from before the exec), rc
(exit status, or -signal), and with --first-byte the seconds until FILE first
holds a byte, with --complete the seconds until FILE holds BYTES bytes (given
more than once: until every one of the files does). With --progress the
bytes the command has written are sampled every 10 ms (the wchar counts of
its processes: a file written at offsets has holes, so its size says
nothing, and a file system may count its blocks in large steps), until they
reach BYTES, and three fields tell
whether the end of the download is slower than its middle: median_rate (the
median of the rates of half-second windows from the first byte until 95 % of
BYTES; tenth-second windows for a download shorter than 2 s), tail_rate (the
last 5 % of BYTES over the time from 95 % to all of them) and tail_ratio
(tail_rate / median_rate). With --stop-when-complete
the command is ended (SIGTERM, then SIGKILL) once the files are complete. A
command still running at --timeout is killed; rc is then -9. When measure.py
itself gets SIGTERM, SIGINT or SIGHUP it kills the command's process group
before it exits, so that an interrupted benchmark leaves no download running.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time


def file_size(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def tree_pids(pid):
    """pid and every process below it."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, tid)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            pass
    return found


def written(pid, cap):
    """The bytes the command's processes have handed to write calls (wchar)."""
    total = 0
    for p in tree_pids(pid):
        try:
            with open("/proc/%d/io" % p) as f:
                for line in f:
                    if line.startswith("wchar:"):
                        total += int(line.split()[1])
        except (OSError, ValueError):
            pass
    return min(total, cap)


def tail_fields(samples, total, window=1.0):
    """The median rate and the rate of the last 5 %, from (seconds, bytes) samples.

    median_rate is the median of the rates of whole windows from the first
    byte until 95 % of total. tail_rate is the rate from 95 % to the end,
    over at least one window before the end: a server that paces each
    connection by the second (nginx's limit_rate) sends each second's bytes
    at once, and the last 5 % may come within one such burst."""
    fields = {"median_rate": "nan", "tail_rate": "nan", "tail_ratio": "nan"}
    started = [s for s in samples if s[1] > 0]
    done = [s for s in started if s[1] >= total]
    if not started or not done:
        return fields
    t0, t_done = started[0][0], done[0][0]
    t95 = next(s[0] for s in started if s[1] >= 0.95 * total)

    def at(moment):
        """The bytes at a moment: the last sample's at or before it."""
        value = 0
        for t, b in samples:
            if t > moment:
                break
            value = b
        return value

    rates = []
    t = t0
    while t + window <= t95:
        rates.append((at(t + window) - at(t)) / window)
        t += window
    if not rates:
        return fields
    span = max(t_done - t95, window)
    median_rate = statistics.median(rates)
    tail_rate = (total - at(t_done - span)) / span
    fields["median_rate"] = "%.0f" % median_rate
    fields["tail_rate"] = "%.0f" % tail_rate
    fields["tail_ratio"] = "%.3f" % (tail_rate / median_rate) if median_rate > 0 else "nan"
    return fields


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--first-byte")
    p.add_argument("--complete", nargs=2, action="append", default=[], metavar=("FILE", "BYTES"))
    p.add_argument("--stop-when-complete", action="store_true")
    p.add_argument("--progress", type=int, metavar="BYTES")
    p.add_argument("--timeout", type=float, default=600.0)
    p.add_argument("--cwd")
    p.add_argument("--quiet", action="store_true", help="discard the command's standard error")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        p.error("no command")

    pending = [(path, int(size)) for path, size in a.complete]
    want = bool(pending)
    watch = a.first_byte or want or a.progress
    progress_total = a.progress or 0
    samples = []
    first_byte = complete = None
    stopped = False

    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    rss_file = None
    if gnu_time:
        rss_file = "%s.rss.%d" % (os.environ.get("TMPDIR", "/tmp").rstrip("/") + "/measure", os.getpid())
        cmd = [gnu_time, "-f", "%M", "-o", rss_file, "--"] + cmd

    child = None

    def end_group(sig):
        if child is None:
            return
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            pass

    def on_signal(sig, _frame):
        end_group(signal.SIGKILL)
        os._exit(128 + sig)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)

    start = time.perf_counter()
    # Its own process group, so that ending it ends the command under GNU time too.
    child = subprocess.Popen(cmd, cwd=a.cwd, start_new_session=True,
                             stderr=subprocess.DEVNULL if a.quiet else None)
    timed_out = threading.Event()

    def on_timeout():
        timed_out.set()
        end_group(signal.SIGKILL)

    timer = threading.Timer(a.timeout, on_timeout)
    timer.daemon = True
    timer.start()
    while True:
        # Poll finely while something is watched, otherwise just wait.
        pid, status, usage = os.wait4(child.pid, os.WNOHANG if watch else 0)
        now = time.perf_counter()
        if pid == child.pid:
            break
        if progress_total:
            if not samples or now - samples[-1][0] - start >= 0.01:
                samples.append((now - start, written(child.pid, progress_total)))
        if a.first_byte and first_byte is None and file_size(a.first_byte) > 0:
            first_byte = now - start
        if pending:
            pending = [(path, size) for path, size in pending if file_size(path) < size]
            if not pending:
                complete = now - start
                if a.stop_when_complete:
                    end_group(signal.SIGTERM)
                    stopped = True
        if (a.first_byte is None or first_byte is not None) and not pending and not progress_total:
            watch = None  # nothing left to watch: block in wait4
            if stopped:
                # Daemon, so that it does not hold up measure.py's own exit.
                kill_later = threading.Timer(5.0, end_group, (signal.SIGKILL,))
                kill_later.daemon = True
                kill_later.start()
        time.sleep(0.0002)
    wall = time.perf_counter() - start
    timer.cancel()
    if progress_total:
        # A command that ended wrote what it wrote.
        samples.append((wall, progress_total if os.waitstatus_to_exitcode(status) == 0 else samples[-1][1] if samples else 0))
    # A command that ended between two looks: what it left counts at its end.
    if a.first_byte and first_byte is None and file_size(a.first_byte) > 0:
        first_byte = wall
    if pending and all(file_size(path) >= size for path, size in pending):
        complete = wall
    # Anything the command left behind in its group goes with it.
    end_group(signal.SIGKILL)

    rc = -9 if timed_out.is_set() else os.waitstatus_to_exitcode(status)
    maxrss = usage.ru_maxrss
    if rss_file:
        try:
            with open(rss_file) as f:
                maxrss = int(f.read().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
        try:
            os.unlink(rss_file)
        except OSError:
            pass
    fields = {
        "wall": "%.4f" % wall,
        "user": "%.3f" % usage.ru_utime,
        "sys": "%.3f" % usage.ru_stime,
        "maxrss_kb": str(maxrss),
        "rc": str(rc),
    }
    if a.first_byte:
        fields["first_byte"] = "%.4f" % first_byte if first_byte is not None else "nan"
    if progress_total:
        fields.update(tail_fields(samples, progress_total))
        if os.environ.get("MEASURE_SAMPLES"):
            with open(os.environ["MEASURE_SAMPLES"], "w") as f:
                f.writelines("%.3f %d\n" % s for s in samples)
    if want:
        fields["complete"] = "%.4f" % complete if complete is not None else "nan"
    print(" ".join("%s=%s" % kv for kv in fields.items()))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
