"""A small stand-in for a StatusNotifierItem tray on a private session bus.

Usage: sni_watcher.py BUS_ADDRESS [--no-host]

It owns org.kde.StatusNotifierWatcher and says that a host (a tray that shows the items) is
registered, as KDE Plasma's or GNOME's AppIndicator tray does. Its introspection data names its
properties, which is how toolkits find out whether a host is there. With --no-host it starts as a
watcher whose panel has not come yet; the line "host" on standard input then registers the host,
with the StatusNotifierHostRegistered signal a watcher sends.

Standard output reports, one line each: "ready" once the name is owned, "registered <service>
<path>" for every item that registers, "host" once a host registered through standard input.
"""
import sys

import dbus
import dbus.bus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
PROPERTIES = "org.freedesktop.DBus.Properties"
INTROSPECTABLE = "org.freedesktop.DBus.Introspectable"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/><arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="data" type="s" direction="out"/></method>
  </interface>
</node>
"""


def report(*words):
    print(" ".join(str(w) for w in words), flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, conn, host):
        super().__init__(conn, PATH)
        self.items = []
        self.host = host

    def props(self):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.host),
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(INTROSPECTABLE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != NAME or name not in self.props():
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.props()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.props() if interface == NAME else {}, signature="sv")

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name (then its object is /StatusNotifierItem) or its path.
        if service.startswith("/"):
            service, path = sender, service
        else:
            path = "/StatusNotifierItem"
        self.items.append(service + path)
        report("registered", service, path)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def register_host(self):
        self.host = True
        self.StatusNotifierHostRegistered()
        report("host")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(sys.argv[1])
    watcher = Watcher(conn, host="--no-host" not in sys.argv[2:])
    keep = dbus.service.BusName(NAME, conn, do_not_queue=True)
    loop = GLib.MainLoop()

    # Ends with its standard input (the test closes it).
    def command(*_):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "host":
            watcher.register_host()
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    report("ready")
    loop.run()
    del keep, watcher


if __name__ == "__main__":
    main()
