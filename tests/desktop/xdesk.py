"""A private X desktop for tests: Xvfb with an XEmbed tray (trayer) or none, driven with xdotool;
and the program started on a desktop from a folder of its own.

Standard library only; the X tools come from Debian (xvfb, trayer, xdotool, imagemagick).
"""

import fcntl
import os
import shutil
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("VESTRAK_BIN", "")
# Variables that would pick a display, a platform or a desktop for the program.
DESKTOP_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                     "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME")

SCREEN_WIDTH = 1280
SCREEN_HEIGHT = 1024


def wait_for(predicate, timeout, interval=0.1):
    """Polls predicate until it returns something true; returns that, or None on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def claim_display_number(first=100, last=999):
    """A display number no other test desktop on this machine uses, and the lock that keeps it
    ours while held. Xvfb picks a number by the sockets it can open, and the abstract ones are
    private to a network namespace: two desktops in two namespaces would both take the first
    number and share its socket file. Numbers start high, away from real displays."""
    for number in range(first, last + 1):
        lock = open("/tmp/.vestrak-display-%d.lock" % number, "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.close()
            continue
        # Another X server (not a test desktop) may listen there.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect("/tmp/.X11-unix/X%d" % number)
            except OSError:
                return number, lock
        lock.close()
    raise RuntimeError("no free display number")


class Window:
    def __init__(self, wid, name, x, y, width, height):
        self.id, self.name = wid, name
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        return "<window %s %r %dx%d+%d+%d>" % (self.id, self.name, self.width, self.height, self.x, self.y)


class Desktop:
    """Xvfb on a free display number, with trayer owning the system tray selection (tray=True) or
    with no tray at all."""

    def __init__(self, tray=True):
        missing = [tool for tool in ("Xvfb", "trayer", "xdotool", "import") if not shutil.which(tool)]
        if missing:
            raise RuntimeError("missing desktop test tools (scripts/deps.sh --test): " + ", ".join(missing))
        self.number, self._lock = claim_display_number()
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", ":%d" % self.number, "-displayfd", str(write_end), "-screen", "0",
             "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT), "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()  # written once the server takes connections
        if number != str(self.number):
            self.xvfb.kill()
            self._lock.close()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.trayer = None
        if not tray:
            return
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
             "--transparent", "false", "--tint", "0x404040", "--SetDockType", "false",
             "--SetPartialStrut", "false"],
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.xdotool("search", "--onlyvisible", "--class", "trayer"), 10):
            self.close()
            raise RuntimeError("trayer did not come up")

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
        env["DISPLAY"] = self.display
        if extra:
            env.update(extra)
        return env

    def close(self):
        for process in (self.trayer, self.xvfb):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self._lock.close()

    def xdotool(self, *args):
        """Runs xdotool; returns its output, or "" when it fails (e.g. a search finds nothing)."""
        result = subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True, timeout=20)
        return result.stdout.strip() if result.returncode == 0 else ""

    def windows(self, wm_class):
        """The mapped windows of a program, with their titles and root positions."""
        found = []
        for wid in self.xdotool("search", "--onlyvisible", "--class", wm_class).split():
            name = self.xdotool("getwindowname", wid)
            geometry = self.xdotool("getwindowgeometry", "--shell", wid)
            values = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
            if not values:
                continue  # unmapped between the search and the look-up
            found.append(Window(wid, name, int(values["X"]), int(values["Y"]),
                                int(values["WIDTH"]), int(values["HEIGHT"])))
        return found

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window.id)

    def click(self, window, button, repeat=1):
        """Clicks inside the window, at its middle."""
        self.xdotool("mousemove", "--window", window.id, str(window.width // 2), str(window.height // 2))
        time.sleep(0.2)
        self.xdotool("click", "--repeat", str(repeat), "--delay", "80", str(button))

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# Sends argv[1] to port 3000 and prints everything that comes back.
GET_SCRIPT = """
import socket, sys
with socket.create_connection(("127.0.0.1", 3000), timeout=5) as s:
    s.sendall(sys.argv[1].encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
sys.stdout.buffer.write(data)
"""


class Vestrak:
    """One running copy of the binary, started from a folder of its own on a desktop, inside a
    private network namespace (it binds port 3000). Without a session bus given there is no
    StatusNotifierItem tray; there is never a logind to follow."""

    def __init__(self, desktop, args=(), session_bus=None, runtime=None, name="vestrak"):
        self.folder = tempfile.mkdtemp(prefix="vestrak-desktop-")
        self.binary = os.path.join(self.folder, name)
        shutil.copy2(BINARY, self.binary)
        if runtime is None:
            runtime = os.path.join(self.folder, "runtime")
            os.mkdir(runtime, 0o700)
        self.stderr_path = os.path.join(self.folder, "stderr.txt")
        self.env = desktop.env({
            "HOME": self.folder,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_SESSION_ID": "desktop-test",  # every start of one test in the same login session
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_CONFIG_DIRS": os.path.join(self.folder, "xdg"),  # the autostart entry goes here
            "DBUS_SESSION_BUS_ADDRESS": session_bus or "unix:path=" + os.path.join(self.folder, "no-session-bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.folder, "no-system-bus"),
        })
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', self.binary, *args],
                cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def running(self):
        return self.process.poll() is None

    def second_start(self, *args, timeout=10):
        """Starts the same executable again in the same session; returns its exit code and its
        standard output and error."""
        result = subprocess.run([self.binary, *args], cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeout)
        return result.returncode, result.stdout + result.stderr

    def get(self, target):
        """An HTTP GET to the program's port 3000, from inside its network namespace; the answer's
        status line and body."""
        request = "GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % target
        result = subprocess.run(["nsenter", "-t", str(self.process.pid), "-n", "python3", "-c", GET_SCRIPT,
                                 request], capture_output=True, timeout=20)
        head, _, body = result.stdout.decode("latin-1").partition("\r\n\r\n")
        return head.split("\r\n")[0], body

    def stop(self):
        if self.running():
            self.process.terminate()  # a log-off: the program ends through its normal shutdown
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
