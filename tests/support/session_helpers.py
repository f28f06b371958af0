"""A private bus (system-like, or a session bus) with the stand-in login manager on it, for the
session tests; the desktop tests use the bus for their tray stand-in."""
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


def wait_until(predicate, timeout=5.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def dbus_python():
    """An interpreter with the D-Bus bindings: this one, or the system's own."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import dbus, gi.repository.GLib"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    raise RuntimeError("no Python with the dbus and gi modules (Debian: python3-dbus python3-gi)")


class PrivateBus:
    """A dbus-daemon of our own, configured like a system bus (kind "system") or a session bus
    (kind "session"); either way it starts no services of its own."""

    def __init__(self, kind="system"):
        self.tmp = tempfile.TemporaryDirectory(prefix="vestrak-bus-")
        self.socket = os.path.join(self.tmp.name, kind + "_bus_socket")
        self.address = "unix:path=" + self.socket
        config = os.path.join(self.tmp.name, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=self.socket, kind=kind))
        # Its complaints (it cannot raise the file limit as a real system bus would) go to a log
        # that is shown only when it fails to start.
        self.log = os.path.join(self.tmp.name, "dbus-daemon.log")
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                          "--nopidfile"], stdout=subprocess.DEVNULL, stderr=log)
        if not wait_until(lambda: os.path.exists(self.socket) or self.proc.poll() is not None) \
                or self.proc.poll() is not None:
            with open(self.log) as log:
                raise RuntimeError("dbus-daemon did not start: " + log.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.tmp.cleanup()


class LogindStandin:
    """logind_standin.py on a bus; commands go in, its report lines come back in order."""

    def __init__(self, bus, *options):
        self.proc = subprocess.Popen([dbus_python(), os.path.join(HERE, "logind_standin.py"),
                                      bus.address, *options],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.calls = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.expect("ready")

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("call "):
                self.calls.append(line[5:])
            self.lines.put(line)
        self.lines.put(None)

    def expect(self, wanted, timeout=10.0):
        """Waits for the report line that starts with `wanted`; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("stand-in did not report %r" % wanted)
            if line is None:
                raise AssertionError("stand-in ended before reporting %r" % wanted)
            if line.startswith(wanted):
                return line

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self.expect("done")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
