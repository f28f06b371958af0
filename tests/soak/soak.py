#!/usr/bin/env python3
"""Soak and fault campaign: the real binary, headless, against a viewer stand-in that misbehaves.

Usage: PYTHONPATH=tests/support tests/soak/soak.py [--long | --minutes N] [--max-requests M] [--seed S] [--bin PATH | --build DIR]
                     [--rate R] [--no-latency-goal] [--tsan] [--keep-stderr DIR]

For N minutes (default 2; --long: 35, judging that at least 200,000 requests were measured) the
program serves 64 concurrent browser clients with random study UIDs and a few hostile ones
(oversized, slow, silent, malformed, other methods, resets), while the stand-in
(soak_horos.py beside this file) answers its calls slowly, wrongly or not at all, the settings file is
edited by hand now and then (host and port keep pointing at the stand-in), and, in the first
quarter of the run, the program is killed with SIGKILL (or ended with SIGTERM) at random moments
and started again. The last run is kept up for the rest of the time and measured.

Checked throughout, and judged in the verdict:
  - every well-formed browser request gets the right answer, byte for byte (requests that meet
    a planned kill or restart excepted); p99 latency under 10 ms, also counting only requests
    made while the program's main thread was waiting for a slow answer;
  - hostile clients get what they should (mostly a close without an answer) and change nothing;
  - the settings file, read every few milliseconds, is never empty or truncated and always
    holds host, port and node (or is exactly a hand edit of ours); every hand edit takes
    effect; after every kill the file is still whole;
  - resident memory and thread count of the last run stay within 10% of their size after the
    warm-up (the first fifth of that run, at least 20 s, after its pool of connection threads
    has been filled);
  - every failed viewer call (as the stand-in saw it) and every refused connection gives
    exactly one "Vestrak: <message>" line on standard error (but for the one conversation that a
    SIGTERM cuts short, and those a SIGKILL cuts short), nothing else is written there, and the
    program stays up; a run for what is no study UID (a blank UID, or an empty one that
    overtook a real one within the 10 ms delay) calls nobody and writes its own "Not a study UID"
    line, counted apart;
  - the exit code after SIGTERM is 0.
Files left beside the settings file (a kill in the middle of its rewrite leaves the new file
under its temporary name) are listed but not judged.
The same seed gives the same requests, viewer answers, edits and kill times (the order of
events still depends on timing). Exit status: 0 verdict PASS, 1 FAIL, 2 the run itself failed.

As root the driver re-runs itself in a private network namespace (port 3000 of the machine
stays free, and refused connections can be counted there); otherwise port 3000 must be free
and the stand-in does not refuse connections.
"""
import argparse
import json
import mmap
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

PORT = 3000
HOST = "127.0.0.1"
BROWSERS = 64          # concurrent well-formed clients
BROWSER_PROCS = 4      # spread over this many processes, so the clients' own locks stay small
HOSTILE = 8            # concurrent hostile clients (one more process)
LATENCY_GOAL_MS = 10.0
FLAT_LIMIT = 1.10      # memory and threads after warm-up may grow by at most 10%
LONG_RUN_REQUESTS = 200_000

# Layout of the shared control page (a small file every client process maps).
RUNNING, VIEWER_SLOW = 0, 2
COUNTS_AT = 64         # one 8-byte request count per client process from here on

BUCKET_US = 10         # latency histogram: 10 us buckets up to 200 ms, then one overflow bucket
BUCKETS = 20_000


# ---------------------------------------------------------------------------------------------
# Shared pieces


class Control:
    """The shared control page: the run switch, the slow-viewer flag, request counts."""

    SIZE = 4096

    def __init__(self, path, create=False):
        if create:
            with open(path, "wb") as f:
                f.write(b"\0" * self.SIZE)
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), self.SIZE)

    def flag(self, at):
        return self.map[at] != 0

    def set_flag(self, at, on):
        self.map[at] = 1 if on else 0

    def count(self, proc):
        return struct.unpack_from("<Q", self.map, COUNTS_AT + 8 * proc)[0]

    def set_count(self, proc, value):
        struct.pack_into("<Q", self.map, COUNTS_AT + 8 * proc, value)

    def total(self, procs):
        return sum(self.count(i) for i in range(procs))


def local_offset():
    off = time.localtime().tm_gmtoff
    sign = "+" if off >= 0 else "-"
    off = abs(off) // 60
    return "%s%02d%02d" % (sign, off // 60, off % 60)


def answer_bytes(body, with_body=True):
    head = ("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/javascript\r\n"
            "Content-Length: %d\r\nCache-control: no-cache\r\nExpires: Sat, 1 Jan 2000 00:00:00 %s\r\n"
            "Server: Vestrak\r\n\r\n" % (len(body), local_offset()))
    return head.encode() + (body if with_body else b"")


def err1_body():
    return b'var horos={error:"ERR-1"};'


def host_body(viewer_port):
    return ('var horos={host: "%s", port:"%d"};' % (HOST, viewer_port)).encode()


def random_uid(rng):
    return "1.2.840.%d.%d.%d" % (rng.randrange(1, 10**6), rng.randrange(1, 10**9), rng.randrange(1, 10**4))


def browser_request(rng, viewer_port):
    """A well-formed browser request and the exact answer it must get."""
    uid = random_uid(rng)
    name = "studyUID" if rng.random() < 0.9 else rng.choice(("studyuid", "STUDYUID", "StudyUid"))
    value = uid if rng.random() < 0.9 else uid.replace(".", "%2E")
    query = name + "=" + value
    if rng.random() < 0.1:
        query = "a=1&" + query + "&b=x+y"
    if rng.random() < 0.05:
        query += "&studyUID=9.9.9"  # the first occurrence counts
    path = rng.choice(("/", "/", "/", "/open", "/worklist/view.html"))
    target = path + "?" + query
    body = host_body(viewer_port)
    r = rng.random()
    if r < 0.03:  # the page's tab icon, or an empty or nul-only parameter: ERR-1
        target = rng.choice(("/favicon.ico", "/?studyUID=", "/?studyUID=%00", "/?other=1"))
        body = err1_body()
    elif r < 0.04:
        target = "/?studyUID=+"  # answered like any UID, but no run sends a blank to the viewer
    method = "GET"
    r = rng.random()
    if r < 0.04:
        method = "HEAD"
    elif r < 0.08:
        method = "POST"
    if method == "POST":
        data = ("POST %s HTTP/1.1\r\nHost: localhost:3000\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 5\r\n\r\nx=1&y" % target).encode()
    else:
        data = ("%s %s HTTP/1.1\r\nHost: localhost:3000\r\nUser-Agent: soak\r\nAccept: */*\r\n\r\n"
                % (method, target)).encode()
    return data, answer_bytes(body, method != "HEAD")


def exchange(data, timeout, pieces=None):
    """Sends data (in pieces with pauses when given), returns everything until the close."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as s:
        if pieces:
            for chunk, pause in pieces:
                s.sendall(chunk)
                time.sleep(pause)
        else:
            s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


# ---------------------------------------------------------------------------------------------
# Client processes


class ClientProcess:
    def __init__(self, cfg):
        self.cfg = cfg
        self.ctrl = Control(cfg["control"])
        self.lock = threading.Lock()
        self.counts = [0] * cfg["threads"]
        self.hist = [0] * (BUCKETS + 1)
        self.hist_slow = [0] * (BUCKETS + 1)
        self.failures = []      # (kind, start, end, detail)
        self.hostile_results = {}  # kind -> [ok, failed]

    def fail(self, kind, start, detail=""):
        with self.lock:
            if len(self.failures) < 100_000:
                self.failures.append((kind, start, time.monotonic(), detail[:300]))

    def latency(self, start, end, slow):
        bucket = min(int((end - start) * 1e6 / BUCKET_US), BUCKETS)
        with self.lock:
            self.hist[bucket] += 1
            if slow:
                self.hist_slow[bucket] += 1

    def browser(self, tid):
        rng = random.Random("browser-%s-%d-%d" % (self.cfg["seed"], self.cfg["index"], tid))
        rate = self.cfg["rate"]
        port = self.cfg["viewer_port"]
        while self.ctrl.flag(RUNNING):
            data, expected = browser_request(rng, port)
            slow = self.ctrl.flag(VIEWER_SLOW)
            start = time.monotonic()
            try:
                answer = exchange(data, timeout=5)
                end = time.monotonic()
                if answer != expected:
                    self.fail("wrong answer", start, "%r -> %r" % (data[:80], answer[:200]))
                else:
                    self.latency(start, end, slow and self.ctrl.flag(VIEWER_SLOW))
            except ConnectionRefusedError:
                self.fail("refused", start)
            except socket.timeout:
                self.fail("timeout", start, repr(data[:80]))
            except OSError as e:
                self.fail("connection error", start, "%s: %r" % (e, data[:80]))
            self.counts[tid] += 1
            time.sleep(rng.expovariate(rate))

    # Hostile kinds: each returns None when the server did what it should, else a description.
    def hostile_once(self, rng, kind):
        port = self.cfg["viewer_port"]
        if kind == "oversized head":
            data = b"GET /?studyUID=1 HTTP/1.1\r\nX-Big: " + b"a" * rng.randrange(9000, 30000) + b"\r\n\r\n"
            return self.expect_closed(data)
        if kind == "oversized target":
            data = b"GET /?studyUID=" + b"7" * rng.randrange(9000, 30000) + b" HTTP/1.1\r\n\r\n"
            return self.expect_closed(data)
        if kind == "oversized body":
            size = rng.randrange(70_000, 1_000_000)
            data = b"POST /?studyUID=1 HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size + b"x" * size
            return self.expect_closed(data)
        if kind == "malformed":
            data = rng.choice((b"NOBLANKS\r\n\r\n", b"\x00\xff\xfe\x80 junk\r\n\r\n",
                               b"GET /?studyUID=1 HTTP/1.1\r\nNo colon here\r\n\r\n",
                               b"GET /?studyUID=1 HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
                               b"POST /?studyUID=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
                               b"GET /?studyUID=1 HTTP/7.3\r\n\r\n"))
            return self.expect_closed(data)
        if kind == "other method":
            method = rng.choice((b"PUT", b"DELETE", b"OPTIONS", b"TRACE", b"PATCH", b"BREW", b"CONNECT"))
            return self.expect_closed(method + b" /?studyUID=1.2.3 HTTP/1.1\r\nHost: x\r\n\r\n")
        if kind == "silent":
            start = time.monotonic()
            with socket.create_connection((HOST, PORT), timeout=20) as s:
                got = s.recv(100)
            took = time.monotonic() - start
            if got or not 8 <= took <= 15:
                # The system holds a connection that sends nothing back for a second; the 10 s
                # idle time-out counts from then.
                return "silent client: %r after %.1f s (the idle time-out is 10 s)" % (got, took)
            return None
        if kind == "slow request":
            data, expected = browser_request(rng, port)
            cuts = sorted(rng.sample(range(1, len(data)), 4))
            parts = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            pieces = [(p, rng.uniform(0.1, 1.5)) for p in parts[:-1]] + [(parts[-1], 0)]
            answer = exchange(data, timeout=15, pieces=pieces)
            return None if answer == expected else "slow request answered %r" % answer[:200]
        if kind == "half close":
            data, expected = browser_request(rng, port)
            with socket.create_connection((HOST, PORT), timeout=5) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
            return None if answer == expected else "half-closed request answered %r" % answer[:200]
        if kind == "reset midway":
            data, _ = browser_request(rng, port)
            s = socket.create_connection((HOST, PORT), timeout=5)
            s.sendall(data[:rng.randrange(1, len(data))])
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            return None
        raise ValueError(kind)

    @staticmethod
    def expect_closed(data):
        try:
            answer = exchange(data, timeout=15)
        except (BrokenPipeError, ConnectionResetError):
            return None  # closed while we were still sending: no answer either
        return None if answer == b"" else "answered %r to %r" % (answer[:120], data[:60])

    HOSTILE_KINDS = ("oversized head", "oversized target", "oversized body", "malformed", "other method",
                     "silent", "slow request", "half close", "reset midway")

    def hostile(self, tid):
        rng = random.Random("hostile-%s-%d" % (self.cfg["seed"], tid))
        while self.ctrl.flag(RUNNING):
            kind = rng.choice(self.HOSTILE_KINDS)
            start = time.monotonic()
            try:
                problem = self.hostile_once(rng, kind)
            except ConnectionRefusedError:
                problem = "refused"
            except OSError as e:
                problem = "%s: %s" % (type(e).__name__, e)
            with self.lock:
                self.hostile_results.setdefault(kind, [0, 0])[1 if problem else 0] += 1
            if problem:
                self.fail("hostile " + kind, start, problem)
            self.counts[tid] += 1
            time.sleep(rng.uniform(0.1, 1.5))

    def run(self):
        target = self.browser if self.cfg["role"] == "browser" else self.hostile
        threads = [threading.Thread(target=target, args=(i,), daemon=True) for i in range(self.cfg["threads"])]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            self.ctrl.set_count(self.cfg["index"], sum(self.counts))
            time.sleep(0.2)
        self.ctrl.set_count(self.cfg["index"], sum(self.counts))
        result = {"role": self.cfg["role"], "requests": sum(self.counts), "failures": self.failures,
                  "hist": {i: n for i, n in enumerate(self.hist) if n},
                  "hist_slow": {i: n for i, n in enumerate(self.hist_slow) if n}, "hostile": self.hostile_results}
        with open(self.cfg["result"], "w") as f:
            json.dump(result, f)


# ---------------------------------------------------------------------------------------------
# The settings file


def ini_read(text, section, key):
    """The reading rules of the program's settings file, for checking it from outside."""
    lines = re.split(r"\r\n|\n|\r", text)
    in_section = None
    for line in lines:
        s = line.strip(" \t\v\f")
        if s.startswith("[") and "]" in s:
            if in_section:
                return None
            in_section = s[1:s.index("]")].strip(" \t\v\f").lower() == section
            continue
        if in_section and "=" in line:
            name, _, value = line.partition("=")
            if name.strip(" \t\v\f").lower() == key:
                value = value.strip(" \t\v\f")
                if len(value) >= 2 and value[0] in "\"'" and value[-1] == value[0]:
                    value = value[1:-1]
                return value[:2047]
    return None


def port_from_text(text):
    """The port reading rule: a signed 32-bit integer (decimal or hexadecimal) to 16 bits."""
    m = re.fullmatch(r"[ \t\v\f]*([+-]?)(0[xX]|[$xX])?([0-9A-Fa-f]+)", text or "")
    if not m or (not m.group(2) and not m.group(3).isdigit()):
        return 8080
    value = int(m.group(3), 16 if m.group(2) else 10)
    if value > 0xFFFFFFFF or (not m.group(2) and value > (0x80000000 if m.group(1) == "-" else 0x7FFFFFFF)):
        return 8080
    if m.group(1) == "-":
        value = -value
    return value & 0xFFFF


def hand_edit(rng, viewer_port, n):
    """A hand edit that keeps host and port on the stand-in: its text and the node it sets."""
    node = "NODE_%d" % n if rng.random() < 0.9 else "N%d_" % n + "x" * 150
    p = viewer_port
    variant = rng.randrange(10)
    if variant == 0:
        text = "[horos]\r\nhost=127.0.0.1\r\nport=%d\r\nnode=%s\r\n" % (p, node)
    elif variant == 1:
        text = "[HOROS]\r\nHOST = 127.0.0.1\r\nPort=  %d \r\nNODE=%s\r\n" % (p, node)
    elif variant == 2:
        text = "[horos]\nhost=\"127.0.0.1\"\nport='%d'\nnode=\"%s\"\n" % (p, node)
    elif variant == 3:
        text = "[horos]\r\nhost=127.0.0.1\r\nport=%s\r\nnode=%s\r\n" % (
            rng.choice(("0x%X" % p, "$%x" % p, "X%X" % p)), node)
    elif variant == 4:
        text = "[horos]\r\nhost=127.0.0.1\r\nport=%d\r\nnode=%s\r\n" % (rng.choice((p + 65536, p - 65536)), node)
    elif variant == 5:
        text, node = "[horos]\r\nhost=127.0.0.1\r\nport=%d\r\n" % p, ""
    elif variant == 6:
        text = ("; edited by hand\r\n[other]\r\nhost=elsewhere\r\n\r\n[horos]\r\n; the viewer\r\n"
                "host=127.0.0.1\r\nhost=10.9.9.9\r\nport=%d\r\nnode=%s\r\n\r\n[more]\r\nx=1\r\n" % (p, node))
    elif variant == 7:
        text = "[horos]\r\nnode=%s\r\n\r\n\thost\t=\t127.0.0.1\t\r\n\r\nport=%d" % (node, p)
    elif variant == 8:
        text = "\r\n[ horos ]\rhost=127.0.0.1\rport=%d\rnode=%s\r" % (p, node)
    else:
        text = "[horos]\r\nhost=127.0.0.1\r\nport=%d\r\nnode=  %s  \r\n" % (p, node)
    return text.encode("latin-1"), node[:100]


def settings_problem(data, viewer_port, own_edits):
    """None when the file is whole and right, else what is wrong with it."""
    if not data:
        return "empty"
    if data in own_edits:
        return None
    text = data.decode("latin-1")
    if not text.endswith("\r\n") or re.search(r"\r(?!\n)|(?<!\r)\n", text):
        return "not written whole in CR LF lines: %r" % data[-60:]
    host, port, node = (ini_read(text, "horos", k) for k in ("host", "port", "node"))
    if host is None or port is None or node is None:
        return "a key is missing: %r" % data[:200]
    if host != HOST or port_from_text(port) != viewer_port:
        return "host or port changed: %r" % data[:200]
    return None


# ---------------------------------------------------------------------------------------------
# The driver


class Run:
    """One start of the program, until it ended."""

    def __init__(self, n):
        self.n, self.start, self.up, self.signal, self.signalled, self.ended = n, None, None, None, None, None
        self.code, self.samples, self.stderr_path, self.unexpected_exit = None, [], None, False


class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random("driver-%s" % self.seed)  # kill times, main thread only
        self.edit_rng = random.Random("edits-%s" % self.seed)  # edits, under self.life
        self.duration = args.minutes * 60
        self.netns = os.environ.get("VESTRAK_SOAK_NETNS") == "1"
        self.work = tempfile.TemporaryDirectory(prefix="vestrak-soak-")
        self.ctrl_path = os.path.join(self.work.name, "control")
        self.ctrl = Control(self.ctrl_path, create=True)
        self.gate = threading.Lock()  # restarts and refusal windows never overlap
        self.life = threading.Lock()  # hand edits and restarts never overlap
        self.runs = []
        self.problems = []
        from soak_horos import MisbehavingHoros
        self.horos = MisbehavingHoros(self.seed, refusals=self.netns, gate=self.gate, on_slow=self.viewer_slow,
                                      slow_max=args.slow_max)
        from vestrak_harness import Vestrak

        class Program(Vestrak):
            def start_run(prog, n):
                if getattr(prog, "_err", None):
                    prog._err.close()
                prog.stderr_path = os.path.join(prog.tmp.name, "stderr-%d.txt" % n)
                return prog.start()

        self.program = Program()
        self.ini = self.program.ini
        self.own_edits = set()
        self.edits = []       # (time written, node it sets)
        self.edit_results = {"applied": 0, "lost": 0}
        self.lost_edits = []
        self.file_reads = 0
        self.file_bad = []
        self.after_kill_bad = []
        self.edit_count = 0
        self.clients = []
        self.stop_threads = threading.Event()

    def viewer_slow(self, waiting):
        self.ctrl.set_flag(VIEWER_SLOW, waiting)

    # ---- the program ----

    def start_run(self):
        run = Run(len(self.runs) + 1)
        self.horos.incarnation = run.n
        run.start = time.monotonic()
        self.program.start_run(run.n)
        run.up = time.monotonic()
        run.stderr_path = self.program.stderr_path
        run.proc = self.program.proc
        self.runs.append(run)
        return run

    def end_run(self, sig, before=None, restart=False):
        """Ends the current run with sig (and starts the next one). Refusal windows and hand
        edits wait meanwhile, so every refused connection belongs to a run that was up."""
        run = self.runs[-1]
        with self.gate, self.life:
            if before:
                before()
            run.signal, run.signalled = sig, time.monotonic()
            try:
                run.code = self.program.stop(sig, timeout=90)
            except AssertionError as e:
                self.problems.append("run %d: %s" % (run.n, e))
                run.code = self.program.proc.returncode
            run.ended = time.monotonic()
            self.horos.incarnation = None
            problem = settings_problem(self.read_file(), self.horos.port, self.own_edits)
            if problem:
                self.after_kill_bad.append("after run %d (%s): %s" % (run.n, signal.Signals(sig).name, problem))
            if restart:
                time.sleep(1.0)  # calls of the dead program still in the stand-in's hands settle first
                self.start_run()
        return run

    # ---- background checks ----

    def read_file(self):
        try:
            with open(self.ini, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def file_checker(self):
        while not self.stop_threads.wait(0.003):
            data = self.read_file()
            self.file_reads += 1
            problem = settings_problem(data, self.horos.port, self.own_edits)
            if problem and len(self.file_bad) < 1000:
                self.file_bad.append((time.monotonic(), problem))

    def write_edit(self):
        """One hand edit, written the way a careful editor saves (new file, then rename)."""
        self.edit_count += 1
        data, node = hand_edit(self.edit_rng, self.horos.port, self.edit_count)
        self.own_edits.add(data)
        temp = os.path.join(self.program.folder, "edit.tmp")
        with open(temp, "wb") as f:
            f.write(data)
        os.rename(temp, self.ini)
        self.edits.append((time.monotonic(), node))

    def check_last_edit(self):
        """The last hand edit must have been read and written back in normal form."""
        if not self.edits:
            return
        when, node = self.edits[-1]

        def applied(data):
            return ini_read(data.decode("latin-1"), "horos", "node") == node and \
                settings_problem(data, self.horos.port, set()) is None

        deadline = max(when, self.runs[-1].up) + 2.0
        data = self.read_file()
        while not applied(data) and time.monotonic() < deadline:
            time.sleep(0.05)
            data = self.read_file()
        if applied(data):
            self.edit_results["applied"] += 1
        else:
            self.edit_results["lost"] += 1
            self.lost_edits.append("edit %d (node %r): file now %r" % (len(self.edits), node[:20], data[:200]))

    def editor(self):
        pauses = random.Random("pauses-%s" % self.seed)
        while not self.stop_threads.wait(pauses.uniform(2.0, 8.0)):
            with self.life:
                if self.runs and self.runs[-1].ended is None:
                    self.check_last_edit()
                    self.write_edit()

    def sampler(self):
        while not self.stop_threads.wait(1.0):
            run = self.runs[-1] if self.runs else None
            if not run or run.ended or run.signalled:
                continue
            try:
                with open("/proc/%d/status" % run.proc.pid) as f:
                    status = f.read()
                rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1))
                threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
                run.samples.append((time.monotonic(), rss, threads, self.ctrl.total(len(self.clients))))
            except (OSError, AttributeError):
                pass
            if run.proc.poll() is not None and not run.signalled:
                run.unexpected_exit = True

    # ---- clients ----

    def start_clients(self):
        rate = self.args.rate / BROWSERS
        plan = [("browser", BROWSERS // BROWSER_PROCS)] * BROWSER_PROCS + [("hostile", HOSTILE)]
        for index, (role, threads) in enumerate(plan):
            cfg = {"role": role, "threads": threads, "index": index, "seed": self.seed, "rate": rate,
                   "control": self.ctrl_path, "viewer_port": self.horos.port,
                   "result": os.path.join(self.work.name, "result-%d.json" % index)}
            path = os.path.join(self.work.name, "client-%d.json" % index)
            with open(path, "w") as f:
                json.dump(cfg, f)
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", path])
            self.clients.append((proc, cfg))

    def stop_clients(self):
        self.ctrl.set_flag(RUNNING, False)
        results = []
        for proc, cfg in self.clients:
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                self.problems.append("client process %d did not stop" % cfg["index"])
                continue
            with open(cfg["result"]) as f:
                results.append(json.load(f))
        return results

    def fill_pool(self):
        """Holds as many connections open at once as all clients together can, then asks on
        each: the server's pool of connection threads reaches its full size here, so the later
        thread count measures leaks, not growth to the peak."""
        socks = []
        try:
            for _ in range(BROWSERS + HOSTILE + 8):
                socks.append(socket.create_connection((HOST, PORT), timeout=10))
            expected = answer_bytes(host_body(self.horos.port))
            for s in socks:
                s.sendall(b"GET /?studyUID=1.2.3.4 HTTP/1.1\r\n\r\n")
            for s in socks:
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                if answer != expected:
                    self.problems.append("pool warm-up request answered %r" % answer[:200])
                    break
        finally:
            for s in socks:
                s.close()

    # ---- the run ----

    def run(self):
        start = time.monotonic()
        end = start + self.duration
        kill_phase_end = start + max(30.0, self.duration * 0.25)
        with open(self.ini, "wb") as f:
            f.write(b"[horos]\r\nhost=127.0.0.1\r\nport=%d\r\nnode=SOAK\r\n" % self.horos.port)
        self.start_run()
        self.ctrl.set_flag(RUNNING, True)
        self.start_clients()
        background = [threading.Thread(target=t, daemon=True) for t in (self.file_checker, self.editor, self.sampler)]
        for t in background:
            t.start()

        # Kills and restarts at random moments. The first end is a kill a few milliseconds after
        # a hand edit, while the program may be writing the file back, the second a SIGTERM;
        # after that chance decides (half the kills again just after an edit).
        while True:
            life = self.rng.uniform(2.0, 10.0)
            nth = len(self.runs)
            sig = signal.SIGKILL if nth == 1 or nth > 2 and self.rng.random() < 0.7 else signal.SIGTERM
            soon = self.rng.uniform(0.0, 0.015) if sig == signal.SIGKILL and (nth == 1 or self.rng.random() < 0.5) \
                else None
            moment = self.runs[-1].up + life
            if moment + 5 > kill_phase_end:
                break
            self.wait_until(moment)
            before = (lambda: (self.write_edit(), time.sleep(soon))) if soon is not None else None
            self.end_run(sig, before, restart=True)

        # The last run: warm-up, then flat memory and threads until the end (or the request cap).
        steady = self.runs[-1]
        self.fill_pool()
        warm_end = time.monotonic() + max(20.0, (end - time.monotonic()) * 0.2)
        self.wait_until(warm_end)
        steady.warm = time.monotonic()
        steady.requests_at_warm = self.ctrl.total(len(self.clients))
        while time.monotonic() < end and not steady.unexpected_exit:
            if self.args.max_requests and self.ctrl.total(len(self.clients)) >= self.args.max_requests:
                break
            time.sleep(0.5)
        steady.requests_at_end = self.ctrl.total(len(self.clients))
        self.stop_threads.set()
        for t in background:
            t.join()
        with self.life:
            self.check_last_edit()  # while requests still come in to apply it
        results = self.stop_clients()
        self.end_run(signal.SIGTERM)
        time.sleep(0.2)
        self.horos.close()
        return self.report(results, time.monotonic() - start)

    def wait_until(self, moment):
        while time.monotonic() < moment:
            if self.runs[-1].unexpected_exit:
                self.problems.append("run %d ended on its own (exit code %s)" %
                                     (self.runs[-1].n, self.runs[-1].proc.poll()))
                self.runs[-1].signalled = self.runs[-1].ended = time.monotonic()
                self.runs[-1].code = self.runs[-1].proc.poll()
                self.horos.incarnation = None
                with self.gate, self.life:
                    self.start_run()
            time.sleep(min(0.1, max(0.0, moment - time.monotonic())))

    # ---- the verdict ----

    def excused(self, t0, t1):
        """A request that met a planned end or start of the program is not held against it."""
        for i, run in enumerate(self.runs):
            if run.signalled is None:
                continue
            down_end = self.runs[i + 1].up if i + 1 < len(self.runs) else float("inf")
            if t1 >= run.signalled - 0.05 and t0 <= down_end + 0.05:
                return True
        return False

    def error_lines(self, run):
        """The run's lines for failed viewer calls, its lines for refused UIDs, and anything else."""
        with open(run.stderr_path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        mine = [l for l in lines if l.startswith("Vestrak: ") and "no display found" not in l]
        refused_uids = [l for l in mine if l.startswith(NOT_A_UID)]
        # A retrieve the viewer refused ("-2", "-3") is an answer, not a failed call: its line
        # says why the study does not come.
        errors = [l for l in mine if not l.startswith(NOT_A_UID) and not RETRIEVE_REFUSED.match(l)]
        other = [l for l in lines if not l.startswith("Vestrak: ")]
        return errors, refused_uids, other

    def report(self, results, elapsed):
        calls, windows = self.horos.snapshot()
        failed = []
        verdict = []

        def judge(ok, what):
            if not ok:
                verdict.append(what)

        # Browser side.
        browser = [r for r in results if r["role"] == "browser"]
        hostile = [r for r in results if r["role"] == "hostile"]
        wf_requests = sum(r["requests"] for r in browser)
        host_requests = sum(r["requests"] for r in hostile)
        hist, hist_slow = [0] * (BUCKETS + 1), [0] * (BUCKETS + 1)
        for r in browser:
            for i, n in r["hist"].items():
                hist[int(i)] += n
            for i, n in r["hist_slow"].items():
                hist_slow[int(i)] += n
        failure_kinds, excused = {}, 0
        for r in results:
            for kind, t0, t1, detail in r["failures"]:
                if self.excused(t0, t1):
                    excused += 1
                    continue
                failure_kinds[kind] = failure_kinds.get(kind, 0) + 1
                if len(failed) < 15:
                    failed.append("%s at %.1f s: %s" % (kind, t0 - self.runs[0].start, detail))
        correct = sum(hist)
        p50, p99 = percentile(hist, 0.50), percentile(hist, 0.99)
        s50, s99 = percentile(hist_slow, 0.50), percentile(hist_slow, 0.99)
        judge(not failure_kinds, "browser requests failed")
        if not self.args.no_latency_goal:
            judge(p99 is not None and p99 < LATENCY_GOAL_MS, "p99 latency not under %g ms" % LATENCY_GOAL_MS)
            judge(s99 is None or s99 < LATENCY_GOAL_MS, "p99 latency while the viewer was slow not under %g ms"
                  % LATENCY_GOAL_MS)

        # Viewer calls and error lines, run by run.
        by_kind = {}
        for c in calls:
            if c.failed:
                by_kind[c.kind] = by_kind.get(c.kind, 0) + 1
        refused = sum(w.attempts for w in windows)
        slow_calls = sum(1 for c in calls if c.delay)
        lines_total, expected_total, messages, strict_runs, bounded_runs, other_lines = 0, 0, {}, 0, 0, []
        uid_lines = 0
        for run in self.runs:
            errors, refused_uids, other = self.error_lines(run)
            uid_lines += len(refused_uids)
            other_lines += ["run %d: %s" % (run.n, l) for l in other]
            run_messages = {}
            for line in errors:
                key = message_group(line)
                messages[key] = messages.get(key, 0) + 1
                run_messages[key] = run_messages.get(key, 0) + 1
            mine = [c for c in calls if c.incarnation == run.n and c.failed]
            refused_here = sum(w.attempts for w in windows if w.incarnation == run.n)
            expected = len(mine) + refused_here
            lines_total += len(errors)
            expected_total += expected
            if run.signal == signal.SIGKILL:
                bounded_runs += 1
                late = sum(1 for c in mine if c.end >= run.signalled - 1.0)
                ok = expected - late <= len(errors) <= expected
                judge(ok, "run %d (killed): %d error lines for %d failed calls (%d at the kill)"
                      % (run.n, len(errors), expected, late))
            elif run.signal is not None and not run.unexpected_exit:
                strict_runs += 1
                # SIGTERM ends the program at once: the conversation in progress then (there is at
                # most one) is cancelled, and a failure it met goes without its line.
                ok = expected - 1 <= len(errors) <= expected
                judge(ok, "run %d: %d error lines for %d failed calls" % (run.n, len(errors), expected))
            else:
                ok = True
            if not ok:
                kinds = {}
                for c in mine:
                    kinds[c.kind] = kinds.get(c.kind, 0) + 1
                kinds["refused"] = refused_here
                failed.append("run %d: failures by kind %s; error lines %s" % (
                    run.n, sorted(kinds.items()), sorted(run_messages.items())))
        judge(not other_lines, "unexpected output on standard error")
        orphans = sum(1 for c in calls if c.incarnation is None)

        # Settings file.
        judge(not self.file_bad, "the settings file was seen broken")
        judge(not self.after_kill_bad, "the settings file was broken after a kill")
        judge(self.edit_results["lost"] == 0, "hand edits were lost")
        # The harness keeps its own folders and our standard error files beside the program.
        strays = [n for n in os.listdir(self.program.folder) if n not in ("vestrak", "Vestrak.ini", "xdg", "runtime")
                  and not re.fullmatch(r"stderr-\d+\.txt", n)]

        # Memory and threads of the last run.
        steady = self.runs[-1]
        mem = [s for s in steady.samples if s[0] >= getattr(steady, "warm", float("inf"))]
        base = mem[0] if mem else None
        flat_rss = flat_thr = None
        if base:
            flat_rss = max(s[1] for s in mem) / base[1]
            flat_thr = max(s[2] for s in mem) / base[2]
            judge(flat_rss <= FLAT_LIMIT, "resident memory grew by %.1f%% after warm-up" % ((flat_rss - 1) * 100))
            judge(flat_thr <= FLAT_LIMIT, "thread count grew by %.1f%% after warm-up" % ((flat_thr - 1) * 100))
        else:
            judge(False, "no memory samples after warm-up")
        steady_requests = getattr(steady, "requests_at_end", 0) - getattr(steady, "requests_at_warm", 0)
        if self.args.long:
            judge(steady_requests >= LONG_RUN_REQUESTS, "fewer than %d requests measured after warm-up"
                  % LONG_RUN_REQUESTS)

        # Runs and exit codes.
        kills = [r for r in self.runs if r.signal == signal.SIGKILL]
        terms = [r for r in self.runs if r.signal == signal.SIGTERM]
        survived = sum(1 for r in kills if r is not self.runs[-1])
        judge(all(r.code == 0 for r in terms), "an exit code after SIGTERM was not 0")
        judge(not any(r.unexpected_exit for r in self.runs), "the program ended on its own")
        judge(not self.problems, "the run had problems")

        # The table.
        ms = lambda v: "-" if v is None else "%.2f ms" % v  # noqa: E731
        rows = [
            ("seed", "%s   (%s, %.1f min, %s)" % (self.seed, "private network namespace" if self.netns
                                                  else "host network, no refusals", elapsed / 60,
                                                  "ThreadSanitizer binary" if self.args.tsan else "binary")),
            ("browser requests", "%d well-formed, %d hostile" % (wf_requests, host_requests)),
            ("  answered correctly", "%d" % correct),
            ("  failures", ", ".join("%s %d" % kv for kv in sorted(failure_kinds.items())) or "none"),
            ("  excused", "%d (met a planned kill or restart)" % excused),
            ("  latency p50 / p99", "%s / %s   (goal p99 < %g ms)" % (ms(p50), ms(p99), LATENCY_GOAL_MS)),
            ("  while viewer slow", "%s / %s   (%d requests)" % (ms(s50), ms(s99), sum(hist_slow))),
            ("hostile requests", "handled right / sent (the rest met a planned kill or restart, or "
                                 "are among the failures): " +
             (", ".join("%s %d/%d" % (k, v[0], v[0] + v[1]) for k, v in sorted(merge_hostile(hostile).items()))
              or "none")),
            ("viewer calls", "%d (%d slow, up to %.1f s), %d failed, %d from dead runs" %
             (len(calls), slow_calls, max([c.delay for c in calls] or [0]), sum(by_kind.values()), orphans)),
            ("  failed by kind", ", ".join("%s %d" % kv for kv in sorted(by_kind.items())) or "none"),
            ("  refused", "%d connections in %d windows" % (refused, len(windows))),
            ("error lines", "%d for %d failures; exact (but for one cut short) in %d ended runs, bounded in %d "
             "killed runs" % (lines_total, expected_total, strict_runs, bounded_runs)),
            ("  by message", "; ".join("%s %d" % kv for kv in sorted(messages.items(), key=lambda kv: -kv[1]))),
            ("  not a study UID", "%d lines (runs for a blank or empty UID; no viewer call)" % uid_lines),
            ("settings file", "%d reads, %d broken, %d broken after kills; edits %d applied, %d lost" %
             (self.file_reads, len(self.file_bad), len(self.after_kill_bad), self.edit_results["applied"],
              self.edit_results["lost"])),
            ("  stray files", ", ".join(strays) or "none"),
            ("memory (last run)", memory_row(steady, base, 1, "MB")),
            ("threads (last run)", memory_row(steady, base, 2, "")),
            ("  requests measured", "%d after warm-up%s" % (steady_requests, "" if steady_requests >= LONG_RUN_REQUESTS
                                                            else " (a long run measures at least %d)" % LONG_RUN_REQUESTS)),
            ("runs", "%d: %d killed with SIGKILL (%d survived), %d ended with SIGTERM (exit codes %s)" %
             (len(self.runs), len(kills), survived, len(terms), ",".join(str(r.code) for r in terms))),
            ("verdict", "PASS" if not verdict else "FAIL"),
        ]
        width = max(len(k) for k, _ in rows)
        print("-" * 78)
        for key, value in rows:
            print("%-*s  %s" % (width, key, value))
        print("-" * 78)
        for what in verdict:
            print("FAIL: " + what)
        for line in failed + self.problems + self.after_kill_bad + self.lost_edits[:5] + \
                ["file: %s" % p for _, p in self.file_bad[:5]] + other_lines[:20]:
            print("  " + line)
        sys.stdout.flush()
        return 0 if not verdict else 1

    def close(self):
        if self.args.keep_stderr:
            os.makedirs(self.args.keep_stderr, exist_ok=True)
            for run in self.runs:
                if run.stderr_path and os.path.exists(run.stderr_path):
                    shutil.copy(run.stderr_path, self.args.keep_stderr)
        self.ctrl.set_flag(RUNNING, False)
        for proc, _ in self.clients:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.program.close()
        self.horos.close()
        self.work.cleanup()


def percentile(hist, q):
    total = sum(hist)
    if not total:
        return None
    rank, seen = q * total, 0
    for i, n in enumerate(hist):
        seen += n
        if seen >= rank:
            return (i + 1) * BUCKET_US / 1000.0
    return None


def merge_hostile(results):
    merged = {}
    for r in results:
        for kind, (ok, bad) in r["hostile"].items():
            m = merged.setdefault(kind, [0, 0])
            m[0] += ok
            m[1] += bad
    return merged


def memory_row(run, base, index, unit):
    if not run.samples:
        return "-"
    fmt = (lambda kb: "%.1f MB" % (kb / 1024)) if unit == "MB" else str  # noqa: E731
    values = [s[index] for s in run.samples]
    if not base:
        return "start %s, end %s" % (fmt(values[0]), fmt(values[-1]))
    after = [s[index] for s in run.samples if s[0] >= base[0]]
    return "start %s, after warm-up %s, end %s, max %s (%+.1f%%)" % (
        fmt(values[0]), fmt(base[index]), fmt(values[-1]), fmt(max(after)), (max(after) / base[index] - 1) * 100)


NOT_A_UID = "Vestrak: Not a study UID: "
RETRIEVE_REFUSED = re.compile(r"Vestrak: Horos (cannot retrieve study \S+: (it has no )?DICOM node \"|failed to retrieve "
                              r"study|refused to retrieve study)")


def message_group(line):
    text = line[len("Vestrak: "):]
    text = re.sub(r"\d{3,}", "N", text) if "Socket Error" not in text else text
    return text[:60]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--minutes", type=float, default=None, help="length of the run (default 2)")
    parser.add_argument("--long", action="store_true",
                        help="the long run: 35 minutes unless --minutes says otherwise, and at least %d "
                             "requests measured after warm-up" % LONG_RUN_REQUESTS)
    parser.add_argument("--seed", type=int, default=None, help="seed of everything random (default: new)")
    parser.add_argument("--bin", help="the vestrak binary (default: BUILD/app/vestrak)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"), help="build folder (default build)")
    parser.add_argument("--rate", type=float, default=600.0, help="well-formed requests per second in all")
    parser.add_argument("--max-requests", type=int, default=10_000_000,
                        help="end the run early after this many requests (default 10,000,000)")
    parser.add_argument("--slow-max", type=float, default=25.0, help="longest slow viewer answer, seconds")
    parser.add_argument("--no-latency-goal", action="store_true", help="print the latency, do not judge it")
    parser.add_argument("--tsan", action="store_true",
                        help="a ThreadSanitizer binary: a lower rate, latency not judged")
    parser.add_argument("--keep-stderr", metavar="DIR", help="copy each run's standard error into DIR")
    parser.add_argument("--client", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.client:
        with open(args.client) as f:
            ClientProcess(json.load(f)).run()
        return 0

    if args.minutes is None:
        args.minutes = 35.0 if args.long else 2.0
    if args.tsan:
        args.no_latency_goal = True
        args.rate = min(args.rate, 150.0)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 1_000_000)
    binary = os.path.abspath(args.bin or os.path.join(args.build, "app", "vestrak"))
    if not os.path.exists(binary):
        print("no binary at %s" % binary)
        return 2
    os.environ["VESTRAK_BIN"] = binary
    if os.geteuid() == 0 and not os.environ.get("VESTRAK_SOAK_NETNS"):
        os.environ["VESTRAK_SOAK_NETNS"] = "1"
        argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:] + ["--seed", str(args.seed)]
        # Server-side TIME_WAIT entries of many short connections want a wide port range.
        cmd = ("ip link set lo up && echo '10000 65000' > /proc/sys/net/ipv4/ip_local_port_range && exec "
               + " ".join("'%s'" % a.replace("'", "'\\''") for a in argv))
        return subprocess.call(["unshare", "-n", "sh", "-c", cmd])

    soak = Soak(args)
    def expired():
        print("soak: watchdog expired")
        for proc in [soak.program.proc] + [p for p, _ in soak.clients]:
            if proc and proc.poll() is None:
                proc.kill()
        os._exit(2)

    watchdog = threading.Timer(args.minutes * 60 + 600, expired)
    watchdog.daemon = True
    watchdog.start()
    try:
        return soak.run()
    except Exception as e:  # the run itself broke: say so, clean up, exit 2
        import traceback
        traceback.print_exc()
        print("soak: the run failed: %s" % e)
        return 2
    finally:
        soak.close()


if __name__ == "__main__":
    sys.exit(main())
