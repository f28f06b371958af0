"""A StatusNotifierItem tray for the desktop tests: a private session bus with the watcher
stand-in (sni_watcher.py) on it, and the calls a tray host makes on a registered item and its
menu (com.canonical.dbusmenu)."""

import os
import queue
import subprocess
import sys
import threading

import dbus
import dbus.bus

HERE = os.path.dirname(os.path.abspath(__file__))
from session_helpers import PrivateBus, dbus_python

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


class StatusNotifierTray:
    """watcher=False: the bus alone, the watcher to come later (start_watcher). host=False: the
    watcher starts without a host, which comes later (register_host)."""

    def __init__(self, watcher=True, host=True):
        self.bus = PrivateBus("session")
        self.address = self.bus.address
        self.watcher = None
        self.lines = queue.Queue()
        self.conn = dbus.bus.BusConnection(self.address)
        if watcher:
            self.start_watcher(host)

    def start_watcher(self, host=True):
        self.watcher = subprocess.Popen(
            [dbus_python(), os.path.join(HERE, "sni_watcher.py"), self.address] + ([] if host else ["--no-host"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if self._next(10) != "ready":
            self.close()
            raise RuntimeError("the StatusNotifierWatcher stand-in did not start")

    def register_host(self):
        self.watcher.stdin.write("host\n")
        self.watcher.stdin.flush()
        if self._next(10) != "host":
            raise RuntimeError("the StatusNotifierWatcher stand-in did not register the host")

    def _read(self):
        for line in self.watcher.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _next(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def wait_item(self, timeout=20):
        """The next item that registers: a proxy for it, or None."""
        line = self._next(timeout)
        if not line or not line.startswith("registered "):
            return None
        _, service, path = line.split(" ")
        return Item(self.conn, service, path)

    def close(self):
        if self.bus is None:
            return
        if self.watcher is not None:
            if self.watcher.poll() is None:
                self.watcher.stdin.close()
                try:
                    self.watcher.wait(10)
                except subprocess.TimeoutExpired:
                    self.watcher.kill()
                    self.watcher.wait()
            self.watcher.stdout.close()
        self.conn.close()
        self.bus.close()
        self.bus = None


class Item:
    """A registered item, as a tray host sees it."""

    def __init__(self, conn, service, path):
        self.conn, self.service = conn, service
        self.object = conn.get_object(service, path, introspect=False)

    def properties(self):
        return self.object.GetAll(ITEM, dbus_interface=PROPERTIES)

    def activate(self, times=1):
        """Left clicks as a host reports them; sent back to back, without waiting for answers."""
        for _ in range(times):
            self.object.Activate(0, 0, dbus_interface=ITEM, ignore_reply=True)
        self.conn.flush()

    def menu_layout(self):
        """The menu's top-level entries: (id, label, type) each, in order."""
        menu = self.conn.get_object(self.service, self.properties()["Menu"], introspect=False)
        _, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return [(int(child[0]), str(child[1].get("label", "")), str(child[1].get("type", "standard")))
                for child in children]

    def click_menu_entry(self, entry_id):
        """Chooses an entry as a host does. The answer comes only when the entry's work is done
        (a modal dialog closed), so none is waited for."""
        menu = self.conn.get_object(self.service, self.properties()["Menu"], introspect=False)
        menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU, ignore_reply=True)
        self.conn.flush()
