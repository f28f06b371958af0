"""Real desktop panels from Debian for the desktop tests, each in a home folder of its own on a
test desktop (xdesk.Desktop without trayer):

- lxqt-panel with its "statusnotifier" plugin alone: a StatusNotifierItem watcher and host on the
  session bus it is given, and no XEmbed tray;
- lxpanel with its "tray" plugin alone: an XEmbed tray (it owns _NET_SYSTEM_TRAY_S0).

A panel that does not come up raises RuntimeError with its log: a test never passes without it.
Also the pixels of the screen, to find an icon drawn inside a panel's own window."""

import os
import shutil
import subprocess
import tempfile

import dbus
import dbus.bus

from xdesk import wait_for

WATCHER = "org.kde.StatusNotifierWatcher"

LXQT_PANEL_CONF = """[General]
__userfile__=true
panels=panel1

[panel1]
plugins=statusnotifier
position=Top
alignment=-1
panelSize=32
iconSize=24
lineCount=1
width=100
width-percent=true
hidable=false
reserve-space=false
background-color=#404040
font-color=#ffffff
opacity=100
animation-duration=0

[statusnotifier]
type=statusnotifier
alignment=Left
"""

LXPANEL_PANEL = """Global {
  edge=top
  align=right
  margin=0
  widthtype=request
  width=100
  height=32
  transparent=1
  tintcolor=#404040
  alpha=255
  background=0
  setdocktype=0
  setpartialstrut=0
  autohide=0
  iconsize=24
}
Plugin {
  type=tray
  Config {
  }
}
"""


class Panel:
    """One panel process in a home folder of its own; stop() and start() end it and start it again."""

    name = ""
    command = ()
    wm_class = ""

    def __init__(self, desktop, session_bus=None):
        if not shutil.which(self.command[0]):
            raise RuntimeError("%s is not installed (scripts/deps.sh --test)" % self.command[0])
        self.desktop = desktop
        self.home = tempfile.mkdtemp(prefix="vestrak-%s-" % self.name)
        runtime = os.path.join(self.home, "runtime")
        os.mkdir(runtime, 0o700)
        self.config = os.path.join(self.home, "config")
        self.write_config()
        self.env = desktop.env({
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_RUNTIME_DIR": runtime,
            "DBUS_SESSION_BUS_ADDRESS": session_bus or "unix:path=" + os.path.join(self.home, "no-session-bus"),
        })
        self.session_bus = session_bus
        self.log_path = os.path.join(self.home, "panel.log")
        self.process = None
        self.start()

    def write_config(self):
        raise NotImplementedError

    def ready(self):
        raise NotImplementedError

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(list(self.command), env=self.env, cwd=self.home,
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not wait_for(lambda: self.process.poll() is not None or self.ready(), 20) or self.process.poll() is not None:
            log = self.log()
            self.close()
            raise RuntimeError("%s did not come up:\n%s" % (self.name, log))

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def window(self):
        """The panel's own visible window (the bar itself)."""
        shown = [w for w in self.desktop.windows(self.wm_class) if w.height >= 20]
        return shown[0] if shown else None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


class LxqtPanel(Panel):
    name = "lxqt-panel"
    command = ("lxqt-panel",)
    wm_class = "lxqt-panel"

    def __init__(self, desktop, session_bus):
        self.conn = dbus.bus.BusConnection(session_bus)
        super().__init__(desktop, session_bus)

    def write_config(self):
        os.makedirs(os.path.join(self.config, "lxqt"))
        with open(os.path.join(self.config, "lxqt", "panel.conf"), "w") as f:
            f.write(LXQT_PANEL_CONF)

    def watcher_property(self, name):
        try:
            watcher = self.conn.get_object(WATCHER, "/StatusNotifierWatcher", introspect=False)
            return watcher.Get(WATCHER, name, dbus_interface="org.freedesktop.DBus.Properties", timeout=2)
        except dbus.DBusException:
            return None

    def ready(self):
        return bool(self.watcher_property("IsStatusNotifierHostRegistered")) and self.window() is not None

    def items(self):
        """The items registered with the panel's watcher ("<bus name>/<path>" each)."""
        return [str(item) for item in (self.watcher_property("RegisteredStatusNotifierItems") or [])]

    def close(self):
        super().close()
        self.conn.close()


class Lxpanel(Panel):
    name = "lxpanel"
    command = ("lxpanel", "--profile", "vestrak")
    wm_class = "lxpanel"

    def write_config(self):
        folder = os.path.join(self.config, "lxpanel", "vestrak", "panels")
        os.makedirs(folder)
        with open(os.path.join(folder, "panel"), "w") as f:
            f.write(LXPANEL_PANEL)

    def ready(self):
        return self.window() is not None


def grab(desktop, x, y, width, height):
    """The screen's pixels in a rectangle: rows of (r, g, b) tuples."""
    data = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y), "+repage",
                           "-depth", "8", "rgb:-"], env=desktop.env(), capture_output=True, check=True,
                          timeout=30).stdout
    if len(data) != width * height * 3:
        raise RuntimeError("import gave %d bytes for %dx%d" % (len(data), width, height))
    return [[tuple(data[(row * width + col) * 3:(row * width + col) * 3 + 3]) for col in range(width)]
            for row in range(height)]


def drawn_box(pixels, background):
    """The bounding box (x, y, width, height) of the pixels that differ clearly from the
    background colour, or None when there are none."""
    points = [(x, y) for y, row in enumerate(pixels) for x, pixel in enumerate(row)
              if sum(abs(a - b) for a, b in zip(pixel, background)) > 60]
    if not points:
        return None
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1
