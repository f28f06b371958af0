"""A private X desktop for tests: Xvfb with an XEmbed tray (trayer), driven with xdotool.

Standard library only; the X tools come from Debian (xvfb, trayer, xdotool, imagemagick).
"""

import os
import shutil
import subprocess
import time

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


class Window:
    def __init__(self, wid, name, x, y, width, height):
        self.id, self.name = wid, name
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        return "<window %s %r %dx%d+%d+%d>" % (self.id, self.name, self.width, self.height, self.x, self.y)


class Desktop:
    """Xvfb on a free display number, with trayer owning the system tray selection."""

    def __init__(self):
        missing = [tool for tool in ("Xvfb", "trayer", "xdotool", "import") if not shutil.which(tool)]
        if missing:
            raise RuntimeError("missing desktop test tools (scripts/deps.sh --test): " + ", ".join(missing))
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.trayer = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
             "--transparent", "false", "--tint", "0x404040", "--SetDockType", "false",
             "--SetPartialStrut", "false"],
            env=self.env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self.xdotool("search", "--onlyvisible", "--class", "trayer"), 10):
            self.close()
            raise RuntimeError("trayer did not come up")

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("XAUTHORITY", None)
        if extra:
            env.update(extra)
        return env

    def close(self):
        for process in (self.trayer, self.xvfb):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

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
