"""A viewer stand-in that misbehaves at random but reproducibly, for the soak driver.

Each call draws its answer from a generator seeded once, in the order the calls arrive (the
program makes its calls one at a time on its main thread, so the order is the program's own):
slow answers (up to 25 s), resets in the middle of an answer, status 500, empty and non-XML
bodies, XML-RPC faults, "error" as an int, garbage bytes, a close without any answer, and
correct answers. After an answer the stand-in may also stop listening for a moment, so that
the program's next connections are refused.

Every call is recorded with the kind of its answer and whether the program must count it as a
failure (one error line each). Refused connections never reach the stand-in; they are counted
from the resets the kernel sends in their place (RefusalCounter, which needs CAP_NET_RAW, so
refusals happen only as root in a private network namespace). The driver keeps restarts and
refusal windows apart through `gate`, so every refusal belongs to one run of the program.
"""
import ctypes
import os
import random
import socket
import struct
import sys
import threading
import time
import xmlrpc.client

from horos_standin import KNOWN, Reply
from http_request import read_request

# The kinds of answer; those in FAILING make the program's call fail.
KINDS = ("correct", "reset", "status500", "empty", "not_xml", "fault", "error_int", "garbage", "closed")
FAILING = frozenset(KINDS) - {"correct"}
DEFAULT_WEIGHTS = {"correct": 40, "reset": 7, "status500": 7, "empty": 7, "not_xml": 7, "fault": 7,
                   "error_int": 7, "garbage": 7, "closed": 5}

# What "error" holds in a correct answer, per method ("0" success; the others as the viewer
# sends them). Not-found answers make the program go on to retrieve and poll.
CORRECT_ERRORS = {
    "findObject": (("0", 35), ("-1", 50), ("-3", 15)),
    "retrieve": (("0", 70), ("-2", 15), ("-3", 15)),
    "DisplayStudy": (("0", 90), ("-1", 10)),
}
NOT_XML = (b"Service temporarily unavailable\r\n", b'{"error": "0"}',
           b"<html><body><h1>502 Bad Gateway</h1></body></html>")


class RefusalCounter:
    """Counts the connections refused on a loopback port: the resets the kernel sends from that
    port in reply to a connection request carry sequence number 0, which no reset of an open
    connection does. Needs CAP_NET_RAW (root in a private network namespace)."""

    def __init__(self, port):
        # A classic socket filter: IPv4, TCP, not a fragment, source port, RST flag, seq 0.
        code = [(0x28, 0, 0, 12), (0x15, 0, 12, 0x0800), (0x30, 0, 0, 23), (0x15, 0, 10, 6),
                (0x28, 0, 0, 20), (0x45, 8, 0, 0x1FFF), (0xB1, 0, 0, 14), (0x48, 0, 0, 14),
                (0x15, 0, 5, port), (0x50, 0, 0, 27), (0x45, 0, 3, 0x04), (0x40, 0, 0, 18),
                (0x15, 0, 1, 0), (0x06, 0, 0, 0xFFFF), (0x06, 0, 0, 0)]
        self.program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in code))
        fprog = struct.pack("HL", len(code), ctypes.addressof(self.program))
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        self.sock.setsockopt(socket.SOL_SOCKET, 26, fprog)  # SO_ATTACH_FILTER, before any packet
        self.sock.bind(("lo", 0x0800))
        self.count = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                _, address = self.sock.recvfrom(64)
            except OSError:
                return
            if address[2] != socket.PACKET_OUTGOING:  # loopback shows each packet twice
                self.count += 1

    def close(self):
        self.sock.close()


def _weighted(rng, pairs):
    total = sum(w for _, w in pairs)
    x = rng.uniform(0, total)
    for value, weight in pairs:
        x -= weight
        if x <= 0:
            return value
    return pairs[-1][0]


def _http200(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


class Call:
    __slots__ = ("method", "kind", "delay", "failed", "start", "end", "incarnation")

    def __init__(self, method, kind, delay, incarnation):
        self.method, self.kind, self.delay = method, kind, delay
        self.failed = kind in FAILING
        self.start, self.end, self.incarnation = time.monotonic(), None, incarnation


class Window:
    """A time in which the stand-in did not listen; attempts = connections refused."""
    __slots__ = ("start", "end", "attempts", "incarnation")


class MisbehavingHoros:
    def __init__(self, seed, weights=None, slow_share=0.05, slow_max=25.0, refuse_share=0.03,
                 refusals=True, gate=None, on_slow=None):
        self.rng = random.Random("horos-%s" % seed)
        self.weights = list((weights or DEFAULT_WEIGHTS).items())
        self.slow_share, self.slow_max = slow_share, slow_max
        self.refuse_share = refuse_share if refusals else 0.0
        self.gate = gate or threading.Lock()
        self.on_slow = on_slow or (lambda waiting: None)
        self.incarnation = None  # set by the driver: which run of the program is calling
        self.calls, self.windows = [], []
        self.lock = threading.Lock()
        self.listening = threading.Condition(self.lock)
        self.closed = False
        self.listener = self._listen(0)
        self.port = self.listener.getsockname()[1]
        self.refusals = RefusalCounter(self.port) if self.refuse_share else None
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    # ---- the listening socket, closed during refusal windows ----

    def _listen(self, port):
        for attempt in range(50):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                if attempt == 49:
                    raise
                time.sleep(0.05)
                continue
            s.listen(64)
            return s

    def _accept_loop(self):
        while True:
            with self.listening:
                while self.listener is None and not self.closed:
                    self.listening.wait()
                if self.closed:
                    return
                listener = self.listener
            try:
                conn, _ = listener.accept()
            except OSError:
                continue  # shut down for a refusal window or at the end
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _stop_listening(self):
        with self.lock:
            listener, self.listener = self.listener, None
        if listener:
            listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
            listener.close()

    def _listen_again(self):
        listener = self._listen(self.port)
        with self.listening:
            self.listener = listener
            self.listening.notify_all()

    # ---- one call ----

    def _draw(self, method):
        """Everything random about one call, drawn at once so each call's share is fixed."""
        rng = self.rng
        kind = _weighted(rng, self.weights)
        delay = 0.0
        if rng.random() < self.slow_share:
            band = rng.random()
            delay = rng.uniform(0.02, 1.0) if band < 0.6 else \
                rng.uniform(1.0, 10.0) if band < 0.9 else rng.uniform(10.0, self.slow_max)
        refuse = rng.uniform(0.05, 2.0) if rng.random() < self.refuse_share else 0.0
        if kind == "correct" or kind == "reset":
            error = _weighted(rng, CORRECT_ERRORS.get(method, (("0", 1),)))
            elements = rng.choice((None, "before", "after")) if error == "0" and method == "findObject" else None
            payload = Reply(error, elements=elements).payload(method)
        elif kind == "status500":
            payload = Reply(status=500).payload(method)
        elif kind == "empty":
            payload = _http200(b"")
        elif kind == "not_xml":
            payload = _http200(rng.choice(NOT_XML))
        elif kind == "fault":
            payload = Reply(fault=(rng.choice((-1, 4, 500)), "Soak fault")).payload(method)
        elif kind == "error_int":
            payload = Reply(rng.choice(("0", "-1")), as_int=True).payload(method)
        elif kind == "garbage":
            payload = bytes([rng.randrange(0x80, 0x100)]) + rng.randbytes(rng.randrange(1, 600))
        else:  # closed
            payload = None
        cut = rng.randrange(len(payload) - payload.index(b"\r\n\r\n") - 4) + payload.index(b"\r\n\r\n") + 4 \
            if kind == "reset" else None
        return kind, delay, refuse, payload, cut

    def _serve(self, sock):
        call = None
        try:
            sock.settimeout(30)
            request = read_request(sock)
            if request is None or not request.complete:
                return  # the program died in the middle of its request
            try:
                method = xmlrpc.client.loads(request.body)[1]
            except Exception:
                method = None
            with self.lock:
                kind, delay, refuse, payload, cut = self._draw(method if method in KNOWN else "unknown")
                call = Call(method, kind, delay, self.incarnation)
                self.calls.append(call)
            if delay:
                self.on_slow(True)
                try:
                    time.sleep(delay)
                finally:
                    self.on_slow(False)
            if refuse and self.gate.acquire(blocking=False):
                try:
                    self._answer_then_refuse(sock, call, payload, cut, refuse)
                finally:
                    self.gate.release()
            else:
                self._answer(sock, call, payload, cut)
        except OSError:
            pass  # the program died, or gave up on a garbage answer while it was being sent
        finally:
            if call and call.end is None:
                call.end = time.monotonic()
            sock.close()

    def _answer_then_refuse(self, sock, call, payload, cut, seconds):
        # Listening stops before the answer goes out: the program makes its next call only
        # after this one, so none of its connections can be waiting in the queue meanwhile.
        window = Window()
        window.incarnation, window.start = call.incarnation, time.monotonic()
        before = self.refusals.count
        self._stop_listening()
        try:
            self._answer(sock, call, payload, cut)
        except OSError:
            pass
        finally:
            time.sleep(seconds)
            self._listen_again()
            time.sleep(0.05)  # lets the counter see the last refusal
            window.attempts = self.refusals.count - before
            window.end = time.monotonic()
            with self.lock:
                self.windows.append(window)

    @staticmethod
    def _answer(sock, call, payload, cut):
        try:
            MisbehavingHoros._send(sock, call.kind, payload, cut)
        finally:
            call.end = time.monotonic()

    @staticmethod
    def _send(sock, kind, payload, cut):
        if kind == "reset":
            sock.sendall(payload[:cut])
            time.sleep(0.005)
            # A zero linger time makes close() send a reset instead of the end of the stream.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        if payload:
            sock.sendall(payload)
        sock.shutdown(socket.SHUT_RDWR)

    # ---- results ----

    def snapshot(self):
        with self.lock:
            return list(self.calls), list(self.windows)

    def close(self):
        with self.listening:
            self.closed = True
            self.listening.notify_all()
        self._stop_listening()
        if self.refusals:
            self.refusals.close()
