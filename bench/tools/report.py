#!/usr/bin/env python3
"""Turns the raw results of run_bench.sh into one Markdown table with ratios.

Raw lines are "CASE<TAB>TOOL<TAB>key=value ..." as measure.py prints them;
the micro-benchmarks come as Google Benchmark's JSON. Every figure is the
median of its runs; a run that failed (exit status not 0, or an output that
differs from its source) is counted in the notes and left out of the median.
A case with no raw lines (not run, see BENCH_ONLY) has no rows and no targets.
"""
import argparse
import datetime
import json
import math
import os
import statistics

MIB = 1 << 20
GIB = 1 << 30


def read_raw(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3:
                continue
            fields = {}
            for kv in parts[2].split():
                if "=" in kv:
                    k, v = kv.split("=", 1)
                    fields[k] = v
            rows.append((parts[0], parts[1], fields))
    return rows


def num(fields, key):
    try:
        v = float(fields.get(key, "nan"))
    except ValueError:
        return math.nan
    return v


def median(values):
    values = [v for v in values if not math.isnan(v)]
    return statistics.median(values) if values else math.nan


def ratio(a, b):
    if math.isnan(a) or math.isnan(b) or b == 0:
        return math.nan
    return a / b


def fmt(v, digits=2):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return "n/a"
    if abs(v) >= 100:
        return "%.0f" % v
    return "%.*f" % (digits, v)


class Results:
    def __init__(self, rows):
        self.rows = rows
        self.failures = []

    def runs(self, case, tool):
        good = []
        for c, t, f in self.rows:
            if c != case or t != tool:
                continue
            if f.get("rc") not in ("0", None) or f.get("same") == "0":
                self.failures.append("%s/%s: rc=%s same=%s" % (c, t, f.get("rc"), f.get("same", "-")))
                continue
            good.append(f)
        return good

    def all_runs(self, case, tool):
        return [f for c, t, f in self.rows if c == case and t == tool]

    def identical_runs(self, case, tool):
        """Runs whose outputs match their sources, whatever their exit status
        (for commands that are ended once the watched files are complete)."""
        good = []
        for f in self.all_runs(case, tool):
            if f.get("same") != "1":
                self.failures.append("%s/%s: same=%s" % (case, tool, f.get("same", "-")))
                continue
            good.append(f)
        return good

    def has(self, *cases):
        return any(c in cases for c, _, _ in self.rows)


def transfer(fields):
    """MiB/s, CPU seconds per GiB and peak RSS in MiB of one run."""
    b = num(fields, "bytes")
    wall = num(fields, "wall")
    cpu = num(fields, "user") + num(fields, "sys")
    return b / MIB / wall, cpu * GIB / b, num(fields, "maxrss_kb") / 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--raw", required=True)
    p.add_argument("--micro")
    p.add_argument("--runs", type=int)
    p.add_argument("--big-mib", type=int)
    p.add_argument("--large-x", type=int)
    p.add_argument("--many", type=int)
    p.add_argument("--many-mib", type=int)
    p.add_argument("--slow", type=int)
    p.add_argument("--shaped", type=int)
    p.add_argument("--shaped-mib", type=int)
    p.add_argument("--shaped-mbit", type=int)
    p.add_argument("--stall-healthy", type=int)
    p.add_argument("--stall-mib", type=int)
    p.add_argument("--limit-mib", type=int)
    p.add_argument("--split-x", type=int)
    p.add_argument("--split-mib", type=int)
    p.add_argument("--split-kib-per-s", type=int)
    p.add_argument("--slowone-x", type=int)
    p.add_argument("--slowone-mib", type=int)
    p.add_argument("--listed-sizes", default="")
    p.add_argument("--listed-kib", type=int)
    p.add_argument("--listed-j", type=int)
    p.add_argument("--cores", type=int)
    p.add_argument("--out")
    a = p.parse_args()

    res = Results(read_raw(a.raw))
    out = []
    targets = []
    slowone = []
    emit = out.append

    emit("Tarnel benchmarks, %s, %d cores, %d MiB large download, medians of %d runs"
         % (datetime.date.today().isoformat(), a.cores or os.cpu_count(), a.big_mib, a.runs))
    emit("")
    emit("| measure | tarndown | curl | wget | design_limit | tarndown / curl | tarndown / design_limit |")
    emit("|---|---|---|---|---|---|---|")

    # 1 and 2: one large download.
    for scheme in ("http", "https"):
        case = "big_" + scheme
        if not res.has(case):
            continue
        figs = {}
        for tool in ("tarndown", "tarndown_x", "curl", "wget", "design_limit"):
            runs = [transfer(f) for f in res.runs(case, tool)]
            figs[tool] = tuple(median([r[i] for r in runs]) for i in range(3)) if runs else (math.nan,) * 3
        labels = ("MiB/s", "CPU s/GiB", "peak RSS MiB")
        for i, label in enumerate(labels):
            t, c, w, d = (figs[k][i] for k in ("tarndown", "curl", "wget", "design_limit"))
            emit("| %s %d MiB: %s | %s | %s | %s | %s | %s | %s |" % (
                scheme.upper(), a.big_mib, label, fmt(t), fmt(c), fmt(w),
                fmt(d), fmt(ratio(t, c)), fmt(ratio(t, d))))
        if res.runs(case, "tarndown_x"):
            x, c = figs["tarndown_x"], figs["curl"]
            for i, label in enumerate(labels):
                emit("| %s %d MiB, tarndown -x %d: %s | %s | %s | - | - | %s | - |" % (
                    scheme.upper(), a.big_mib, a.large_x, label, fmt(x[i]), fmt(c[i]),
                    fmt(ratio(x[i], c[i]))))
            r = ratio(x[0], c[0])
            targets.append(("%s: tarndown -x %d rate >= 1.2 x curl's (one connection)"
                            % (scheme.upper(), a.large_x), r, r >= 1.2))
        if scheme == "http":
            r = ratio(figs["tarndown"][0], figs["design_limit"][0])
            targets.append(("HTTP throughput >= 0.95 of design_limit", r, r >= 0.95))
            r = ratio(figs["tarndown"][1], figs["design_limit"][1])
            targets.append(("HTTP CPU per byte <= 1.1 x design_limit", r, r <= 1.1))
        else:
            r = ratio(figs["tarndown"][0], figs["curl"][0])
            targets.append(("HTTPS throughput >= 0.9 of curl", r, r >= 0.9))
            r = ratio(figs["tarndown"][0], figs["design_limit"][0])
            targets.append(("HTTPS throughput >= 0.95 of design_limit over TLS", r, r >= 0.95))

    def together(case, prefix):
        """Rows for a case of several downloads in one command against curl
        --parallel: total time, CPU and peak memory, and whether every output
        matched its source; returns the time and CPU ratios and that."""
        figs = {}
        identical = True
        for tool in ("tarndown", "curl"):
            runs = res.runs(case, tool)
            every = res.all_runs(case, tool)
            identical = identical and bool(every) and all(f.get("same") == "1" for f in every)
            figs[tool] = (median([num(f, "wall") for f in runs]),
                          median([num(f, "user") + num(f, "sys") for f in runs]),
                          median([num(f, "maxrss_kb") / 1024 for f in runs]))
        for i, label in enumerate(("total s", "CPU s", "peak RSS MiB")):
            t, c = figs["tarndown"][i], figs["curl"][i]
            emit("| %s: %s | %s | %s | - | - | %s | - |" % (prefix, label, fmt(t), fmt(c), fmt(ratio(t, c))))
        emit("| %s: all files identical | %s | - | - | - | - | - |" % (prefix, "yes" if identical else "NO"))
        return (ratio(figs["tarndown"][0], figs["curl"][0]),
                ratio(figs["tarndown"][1], figs["curl"][1]), identical)

    # 3: many at once.
    if res.has("many"):
        rt, rc, identical = together("many", "%d x %d MiB at once" % (a.many, a.many_mib))
        targets.append(("%d at once: identical, total time and CPU <= 1.3 x curl" % a.many,
                        "%s / %s" % (fmt(rt, 3), fmt(rc, 3)), identical and rt <= 1.3 and rc <= 1.3))

    # 4: fairness.
    def fast_rate(f):
        b = num(f, "bytes")
        span = num(f, "complete") - num(f, "first_byte")
        return b / MIB / span if span > 0 else math.nan

    fair = {}
    for tool in ("tarndown", "curl") if res.has("fair_alone", "fair_beside") else ():
        alone = median([fast_rate(f) for f in res.runs("fair_alone", tool)])
        # The fast download is stopped once complete, so tarndown's exit
        # status there says nothing; only completion counts.
        beside = median([fast_rate(f) for f in res.all_runs("fair_beside", tool)])
        fair[tool] = (alone, beside)
    if fair:
        emit("| fast download alone: MiB/s | %s | %s | - | - | %s | - |"
             % (fmt(fair["tarndown"][0]), fmt(fair["curl"][0]), fmt(ratio(fair["tarndown"][0], fair["curl"][0]))))
        emit("| fast download beside %d trickled: MiB/s | %s | %s | - | - | %s | - |"
             % (a.slow, fmt(fair["tarndown"][1]), fmt(fair["curl"][1]), fmt(ratio(fair["tarndown"][1], fair["curl"][1]))))
        emit("| fast download: beside / alone | %s | %s | - | - | - | - |"
             % (fmt(ratio(fair["tarndown"][1], fair["tarndown"][0]), 3),
                fmt(ratio(fair["curl"][1], fair["curl"][0]), 3)))

    # 5: start-up.
    for scheme in ("http", "https"):
        if not res.has("start_" + scheme):
            continue
        t = median([num(f, "first_byte") * 1000 for f in res.runs("start_" + scheme, "tarndown")])
        cf = median([num(f, "first_byte") * 1000 for f in res.runs("start_" + scheme, "curl")])
        ct = median([num(f, "starttransfer") * 1000 for f in res.runs("start_" + scheme, "curl")])
        emit("| %s start to first body byte in the file, ms | %s | %s | - | - | %s | - |"
             % (scheme.upper(), fmt(t), fmt(cf), fmt(ratio(t, cf))))
        emit("| %s curl time_starttransfer, ms | - | %s | - | - | %s | - |"
             % (scheme.upper(), fmt(ct), fmt(ratio(t, ct))))

    # 5b: one small download, the whole command.
    if res.has("small"):
        t = median([num(f, "wall") * 1000 for f in res.runs("small", "tarndown")])
        c = median([num(f, "wall") * 1000 for f in res.runs("small", "curl")])
        emit("| 1 MiB into a folder (get -d, curl -O), ms | %s | %s | - | - | %s | - |"
             % (fmt(t), fmt(c), fmt(ratio(t, c))))
        r = ratio(t, c)
        targets.append(("1 MiB download: time <= 1.2 x curl", fmt(r, 2),
                        r <= 1.2))

    # 5c: many small files from one list, the whole command, beside aria2c
    # and curl in parallel mode; the time per link at each length of list.
    sizes = [int(n) for n in a.listed_sizes.split()]
    per_link = {}
    for n in sizes:
        case = "listed_%d" % n
        if not res.has(case):
            continue
        t = median([num(f, "wall") for f in res.runs(case, "tarndown")])
        ar = median([num(f, "wall") for f in res.runs(case, "aria2c")])
        c = median([num(f, "wall") for f in res.runs(case, "curl")])
        every = res.all_runs(case, "tarndown") + res.all_runs(case, "aria2c") + res.all_runs(case, "curl")
        identical = bool(every) and all(f.get("same") == "1" for f in every)
        per_link[n] = t / n * 1000 if not math.isnan(t) else math.nan
        emit("| %d x %d KiB from one list, total s (aria2c -j%d -Z: %s s, tarndown / aria2c %s) | %s | %s | - | - | %s | - |"
             % (n, a.listed_kib, a.listed_j, fmt(ar, 3), fmt(ratio(t, ar)), fmt(t, 3), fmt(c, 3),
                fmt(ratio(t, c))))
        emit("| %d x %d KiB from one list: ms per link; all files identical | %s; %s | %s | - | - | - | - |"
             % (n, a.listed_kib, fmt(per_link[n]), "yes" if identical else "NO",
                fmt(c / n * 1000 if not math.isnan(c) else math.nan)))
        if n == 300:
            r = ratio(t, ar)
            targets.append(("300 x %d KiB from one list: time <= 1.0 x aria2c" % a.listed_kib,
                            fmt(r, 2), identical and r <= 1.0))
            r = ratio(t, c)
            targets.append(("300 x %d KiB from one list: time <= 3 x curl (aim)" % a.listed_kib,
                            fmt(r, 2), identical and r <= 3.0))
    spread = [v for v in per_link.values() if not math.isnan(v)]
    if len(spread) > 1:
        r = max(spread) / min(spread)
        targets.append(("time per link within 1.5 x across %s links" % "/".join(str(n) for n in sorted(per_link)),
                        fmt(r, 2), r <= 1.5))
    for f in res.all_runs("listed_strace", "tarndown"):
        links = num(f, "links")
        flushes = num(f, "fdatasync") + num(f, "fsync")
        emit("| %d links under strace -f -c: flushes (fsync, fdatasync), futex, recvfrom per download | %s, %s, %s | - | - | - | - | - |"
             % (links, fmt(flushes / links), fmt(num(f, "futex") / links), fmt(num(f, "recvfrom") / links)))
        targets.append(("<= 1 flush per download (strace -c, %d links)" % links, fmt(flushes / links, 2),
                        flushes / links <= 1.0))

    # 7 and 8 come before the micro-benchmarks, which have a table of their own.
    # 7: shaped links.
    if res.has("shaped"):
        rt, _, identical = together("shaped", "%d x %d MiB over links shaped to %d Mbit/s each"
                                    % (a.shaped, a.shaped_mib, a.shaped_mbit))
        targets.append(("%d shaped links: total time <= 1.1 x curl" % a.shaped, fmt(rt, 3),
                        identical and rt <= 1.1))

    # 8: beside a stalled server: the time until the last healthy file was
    # complete, alone and with the stalled link in the same command.
    if res.has("stall_alone", "stall_beside"):
        stall = {}
        identical = True
        for tool in ("tarndown", "curl"):
            for how in ("alone", "beside"):
                every = res.all_runs("stall_" + how, tool)
                identical = identical and bool(every) and all(f.get("same") == "1" for f in every)
                stall[tool, how] = median([num(f, "complete") for f in res.identical_runs("stall_" + how, tool)])
        prefix = "%d x %d MiB" % (a.stall_healthy, a.stall_mib)
        for how, label in (("alone", "alone s"), ("beside", "beside a stalled server: healthy downloads s")):
            t, c = stall["tarndown", how], stall["curl", how]
            emit("| %s %s | %s | %s | - | - | %s | - |" % (prefix, label, fmt(t), fmt(c), fmt(ratio(t, c))))
        emit("| %s beside a stalled server: healthy files identical | %s | - | - | - | - | - |"
             % (prefix, "yes" if identical else "NO"))
        late = stall["tarndown", "beside"] - stall["tarndown", "alone"]
        targets.append(("beside a stalled server: healthy time <= alone + 1 s (figure: beside - alone, s)",
                        fmt(late, 3), identical and late <= 1.0))

    # 9: one file over several connections, each held to a rate by the server.
    if res.has("split"):
        wall = {}
        for tool in ("tarndown", "aria2c", "curl"):
            wall[tool] = median([num(f, "wall") for f in res.runs("split", tool)])
        t, ar, c = wall["tarndown"], wall["aria2c"], wall["curl"]
        prefix = "%d MiB at %d KiB/s per connection" % (a.split_mib, a.split_kib_per_s)
        emit("| %s: total s (tarndown -x %d, curl) | %s | %s | - | - | %s | - |"
             % (prefix, a.split_x, fmt(t), fmt(c), fmt(ratio(t, c))))
        r = ratio(t, ar)
        emit("| %s: aria2c -x %d total s; tarndown / aria2c | %s | - | - | - | %s | - |"
             % (prefix, a.split_x, fmt(ar), fmt(r, 3)))
        targets.append(("split: tarndown -x %d time <= 1.0 x aria2c's" % a.split_x, r, r <= 1.0))
        limit = a.split_x * a.split_kib_per_s / 1024.0
        rate = a.split_mib / t if t else math.nan
        targets.append(("split: rate >= 0.9 x %d x the per-connection limit (figure: share)" % a.split_x,
                        ratio(rate, limit), ratio(rate, limit) >= 0.9))
        # The end against the middle: the last 5 % of the bytes over the median rate.
        tails = {tool: median([num(f, "tail_ratio") for f in res.runs("split", tool)])
                 for tool in ("tarndown", "aria2c")}
        emit("| %s: last 5 %% rate / median rate (tarndown -x %d; aria2c) | %s | - | - | - | %s | - |"
             % (prefix, a.split_x, fmt(tails["tarndown"], 3), fmt(tails["aria2c"], 3)))
        targets.append(("split: last 5 % of the bytes at >= 0.8 x the median rate (tarndown)",
                        tails["tarndown"], tails["tarndown"] >= 0.8))

    # 10b: one connection slowed to a tenth of the others: a table of its own.
    if res.has("slowone_even") or res.has("slowone_slow"):
        wall = {(tool, how): median([num(f, "wall") for f in res.runs("slowone_" + how, tool)])
                for tool in ("tarndown", "aria2c") for how in ("even", "slow")}
        tail = {tool: median([num(f, "tail_ratio") for f in res.runs("slowone_slow", tool)])
                for tool in ("tarndown", "aria2c")}
        slowone.append("| %d MiB, -x %d, %d KiB/s per connection | every connection at the rate, s "
                       "| one at a tenth, s | one slow / none | last 5 %% rate / median (one slow) |"
                       % (a.slowone_mib, a.slowone_x, a.split_kib_per_s))
        slowone.append("|---|---|---|---|---|")
        for tool in ("tarndown", "aria2c"):
            slowone.append("| %s | %s | %s | %s | %s |" % (
                tool, fmt(wall[tool, "even"]), fmt(wall[tool, "slow"]),
                fmt(ratio(wall[tool, "slow"], wall[tool, "even"]), 3), fmt(tail[tool], 3)))
        r = ratio(wall["tarndown", "slow"], wall["tarndown", "even"])
        targets.append(("one connection at a tenth: tarndown's time <= 1.2 x without it (aria2c: %s)"
                        % fmt(ratio(wall["aria2c", "slow"], wall["aria2c", "even"]), 3), r, r <= 1.2))

    # 10: a speed limit of 1 MiB/s.
    if res.has("limit"):
        wall = {t: median([num(f, "wall") for f in res.runs("limit", t)]) for t in ("tarndown", "curl", "wget")}
        t, c, w = wall["tarndown"], wall["curl"], wall["wget"]
        emit("| %d MiB at --limit-rate 1M: total s | %s | %s | %s | - | %s | - |"
             % (a.limit_mib, fmt(t), fmt(c), fmt(w), fmt(ratio(t, c))))
        r = ratio(t, a.limit_mib)
        targets.append(("limit: %d MiB at 1 MiB/s takes %d s +- 5 %% (figure: time / %d s)"
                        % (a.limit_mib, a.limit_mib, a.limit_mib), r, 0.95 <= r <= 1.05))
        own = {t: median([num(f, "wall") for f in res.runs("limit", t)])
               for t in ("tarndown_own", "aria2c_own")}
        if res.runs("limit", "tarndown_own"):
            t, r2 = own["tarndown_own"], own["aria2c_own"]
            emit("| %d MiB at --max-download-limit 1M, -x 4: total s (aria2c in the curl column) "
                 "| %s | %s | - | - | %s | - |" % (a.limit_mib, fmt(t), fmt(r2), fmt(ratio(t, r2))))
            r = ratio(t, a.limit_mib)
            targets.append(("limit: one download's own 1 MiB/s over 4 connections, %d s +- 5 %% "
                            "(figure: time / %d s)" % (a.limit_mib, a.limit_mib), r,
                            0.95 <= r <= 1.05))

    # 12: the desktop window's longest event-loop gap (absolute: no peer
    # tool has a window to set beside it). The target holds for the worst run.
    window = []
    if res.has("window"):
        window.append("| window's longest event-loop gap, ms | median | worst | runs |")
        window.append("|---|---|---|---|")
        for case, what in (("ends", "%d downloads ending" % 64),
                           ("rows", "10 000 finished rows filled, scrolled, sorted")):
            gaps = [num(f, "gap_ms") for f in res.runs("window", case)]
            worst = max(gaps) if gaps else math.nan
            window.append("| %s | %s | %s | %d |" % (what, fmt(median(gaps), 0), fmt(worst, 0),
                                                    len(gaps)))
            targets.append(("window: longest event-loop gap with %s <= 50 ms (figure: worst run)"
                            % what, fmt(worst, 0), worst <= 50))

    # 6: micro-benchmarks.
    if a.micro and os.path.exists(a.micro):
        with open(a.micro) as f:
            bench = {b["name"]: b for b in json.load(f).get("benchmarks", [])
                     if b.get("run_type", "iteration") == "iteration"}
        emit("")
        emit("| micro-benchmark | time | throughput | note |")
        emit("|---|---|---|---|")
        for name, b in bench.items():
            rate = b.get("bytes_per_second")
            note = ""
            if b.get("error_occurred"):
                note = "ERROR: " + b.get("error_message", "")
            elif "ratio" in b:
                note = "compressed %.0f : 1" % b["ratio"]
            emit("| %s | %s %s | %s | %s |" % (name, fmt(b["real_time"]), b["time_unit"],
                                              "%.1f MiB/s" % (rate / MIB) if rate else "-", note))
        gz = bench.get("BM_DecompressDataGzip_10MiB/0", {}).get("bytes_per_second", math.nan)
        un = bench.get("BM_Uncompress_10MiB", {}).get("bytes_per_second", math.nan)
        r = ratio(gz, un)
        targets.append(("DecompressData gzip path >= 0.8 of uncompress", r, r >= 0.8))
        for gzip in ("0", "1"):
            small = bench.get("BM_DecompressFile/5/" + gzip, {}).get("real_time", math.nan)
            large = bench.get("BM_DecompressFile/50/" + gzip, {}).get("real_time", math.nan)
            r = ratio(large, 10 * small)
            targets.append(("DecompressFile%s linear: time(50 MiB) / (10 x time(5 MiB)) <= 1.25"
                            % (" (gzip path)" if gzip == "1" else ""), r, r <= 1.25))

    if slowone:
        emit("")
        out.extend(slowone)
    if window:
        emit("")
        out.extend(window)
    emit("")
    emit("| target | figure | met |")
    emit("|---|---|---|")
    for name, value, met in targets:
        emit("| %s | %s | %s |" % (name, value if isinstance(value, str) else fmt(value, 3),
                                   "yes" if met else "NO"))
    if res.failures:
        emit("")
        emit("Runs left out: " + "; ".join(sorted(set(res.failures))))

    text = "\n".join(out) + "\n"
    print(text, end="")
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
