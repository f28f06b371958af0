"""Starts the real vestrak binary in a temporary folder and talks to it over loopback.

The binary is copied into the folder because its settings file lives beside it. Each run gets
its own runtime and autostart folders so that nothing outside the temporary folder is touched.
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PORT = 3000


def binary():
    path = os.environ.get("VESTRAK_BIN")
    if not path or not os.path.exists(path):
        raise RuntimeError("VESTRAK_BIN must name the built vestrak binary")
    return path


def raw_request(data, port=PORT, timeout=5.0, shutdown_write=False):
    """Sends bytes, returns everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shutdown_write:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def get(target, port=PORT, method="GET"):
    return raw_request(f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode(), port)


def split_answer(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def port_open(port=PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Vestrak:
    """One running copy of the program in a folder of its own."""

    def __init__(self, name="vestrak", folder=None, env=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="vestrak-")
        self.folder = folder or self.tmp.name
        self.exe = os.path.join(self.folder, name)
        if not os.path.exists(self.exe):
            shutil.copy2(binary(), self.exe)
        self.ini = os.path.join(self.folder, "Vestrak.ini")
        runtime = os.path.join(self.tmp.name, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_DIRS": os.path.join(self.tmp.name, "xdg"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.tmp.name, "no-bus"),
        })
        self.env.update(env or {})
        self.proc = None
        self.stderr_path = os.path.join(self.tmp.name, "stderr.txt")

    def write_ini(self, text, newline="\r\n"):
        with open(self.ini, "wb") as f:
            f.write(text.replace("\n", newline).encode("latin-1"))

    def read_ini(self):
        with open(self.ini, "rb") as f:
            return f.read()

    def start(self, wait_port=True, prefix=(), args=()):
        """Starts the copy with args; prefix is a command that runs it (e.g. under another user id)."""
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([*prefix, self.exe, *args], cwd="/", env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        if wait_port:
            deadline = time.monotonic() + 20
            while not port_open():
                if self.proc.poll() is not None:
                    raise RuntimeError("vestrak ended during start-up: " + self.stderr())
                if time.monotonic() > deadline:
                    raise RuntimeError("vestrak did not open port 3000")
                time.sleep(0.02)
        return self

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def error_lines(self):
        return [l for l in self.stderr().splitlines() if l.startswith("Vestrak: ") and "no display" not in l]

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("vestrak did not end after signal %d" % sig)
        return self.proc.returncode if self.proc else None

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if getattr(self, "_err", None):
            self._err.close()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_with_viewer(case, node="N"):
    """A Horos-shaped stand-in (every study present) and a running copy of the program set up to
    use it, both ended when the test case ends; returns (stand-in, program, the answer body that
    names the stand-in)."""
    from horos_standin import HorosStandIn  # only the tests that talk to a viewer need it
    horos = HorosStandIn()
    case.addCleanup(horos.close)
    v = Vestrak()
    case.addCleanup(v.close)
    v.write_ini("[horos]\nhost=127.0.0.1\nport=%d\nnode=%s\n" % (horos.port, node))
    v.start()
    return horos, v, ('var horos={host: "127.0.0.1", port:"%d"};' % horos.port).encode()
