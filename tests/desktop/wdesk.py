"""A private Wayland desktop for tests: weston on its headless backend, with its desktop shell.

What is on screen is read from the compositor itself: weston runs with its debug protocol, and
its scene graph (weston-debug scene-graph) lists every view with its role and window title.
"""

import os
import re
import shutil
import subprocess
import tempfile

from xdesk import DESKTOP_VARIABLES, wait_for

SOCKET = "wayland-vestrak"


class Weston:
    def __init__(self):
        if not shutil.which("weston") or not shutil.which("weston-debug"):
            raise RuntimeError("missing weston (scripts/deps.sh --test)")
        # The user's runtime folder of this desktop: the compositor's socket lives there.
        self.runtime = tempfile.mkdtemp(prefix="vestrak-wayland-")
        os.chmod(self.runtime, 0o700)
        self.log_path = os.path.join(self.runtime, "weston.log")
        env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
        env["XDG_RUNTIME_DIR"] = self.runtime
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=" + SOCKET, "--idle-time=0", "--debug",
                 "--width=1280", "--height=1024"],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_for(lambda: self.scene() or self.process.poll() is not None, 20) or self.process.poll() is not None:
            log = self.log()
            self.close()
            raise RuntimeError("weston did not start:\n" + log)

    def env(self, extra=None):
        """The environment of a program started in this session: only WAYLAND_DISPLAY names the
        display (no DISPLAY, no session type, no platform chosen for the toolkit)."""
        env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
        env["WAYLAND_DISPLAY"] = SOCKET
        if extra:
            env.update(extra)
        return env

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def scene(self):
        """The compositor's scene graph as text ("" when it cannot be had)."""
        try:
            result = subprocess.run(["weston-debug", "scene-graph"], capture_output=True, text=True, timeout=10,
                                    env={**os.environ, "XDG_RUNTIME_DIR": self.runtime, "WAYLAND_DISPLAY": SOCKET})
        except subprocess.TimeoutExpired:
            return ""
        return result.stdout if result.returncode == 0 else ""

    def toplevels(self):
        """The window titles of the client windows on screen, with their owners' process ids."""
        return [(title, int(pid)) for pid, title in
                re.findall(r"View \d+ \(role xdg_toplevel, PID (\d+), surface ID \d+, top-level window '([^']*)'", self.scene())]

    def app_ids(self):
        """The window titles of the client windows on screen, with their application ids."""
        return re.findall(r"View \d+ \(role xdg_toplevel, PID \d+, surface ID \d+, "
                          r"top-level window '([^']*)' of ([^,]*),", self.scene())

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)
