"""A small stand-in for the login manager on a private system bus, driven line by line.

Usage: logind_standin.py BUS_ADDRESS [--no-session-by-pid]

It owns org.freedesktop.login1 and offers the manager calls GetSessionByPID and GetSession, the
manager's SessionRemoved signal and two sessions, "c1" (the one every process is said to belong
to) and "c2", each with the properties Id, Active, State and IdleHint and the signals Lock and
Unlock. Like logind it never announces a change of State: that property can only be read.

Standard output reports, one line each: "ready" once the name is owned, "call <method> <args>"
for every call received, "done" after each command. Commands on standard input:
    set SESSION PROPERTY JSON_VALUE      change a property and announce it with its value
    invalidate SESSION PROPERTY JSON_VALUE   change it and announce only its name
                                         (State changes silently with either)
    signal SESSION Lock|Unlock
    remove SESSION                       the session is gone: State "closing", SessionRemoved
    spoof SESSION PROPERTY JSON_VALUE    announce a change from another bus connection
    spoof-remove SESSION                 announce SessionRemoved from another bus connection
"""
import json
import sys

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
PROPERTIES = "org.freedesktop.DBus.Properties"
# Properties whose changes logind announces; any other changes silently.
ANNOUNCED = {"Active", "IdleHint"}


def report(*words):
    print(" ".join(str(w) for w in words), flush=True)


def session_path(sid):
    return MANAGER_PATH + "/session/" + sid


def wire_value(value):
    if isinstance(value, bool):
        return dbus.Boolean(value)
    return dbus.String(value)


class Session(dbus.service.Object):
    def __init__(self, conn, sid):
        super().__init__(conn, session_path(sid))
        self.props = {"Id": dbus.String(sid), "Active": dbus.Boolean(True),
                      "State": dbus.String("active"), "IdleHint": dbus.Boolean(False)}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        report("call Get", interface, name)
        if interface != SESSION or name not in self.props:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.props[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        report("call GetAll", interface)
        return dbus.Dictionary(self.props if interface == SESSION else {}, signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Lock(self):
        pass

    @dbus.service.signal(SESSION, signature="")
    def Unlock(self):
        pass


class Manager(dbus.service.Object):
    def __init__(self, conn, by_pid):
        super().__init__(conn, MANAGER_PATH)
        self.by_pid = by_pid

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        report("call GetSessionByPID", int(pid))
        if not self.by_pid:
            raise dbus.exceptions.DBusException("PID does not belong to any known session",
                                                name="org.freedesktop.login1.NoSessionForPID")
        return dbus.ObjectPath(session_path("c1"))

    @dbus.service.signal(MANAGER, signature="so")
    def SessionRemoved(self, sid, path):
        pass

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, sid):
        report("call GetSession", sid)
        if sid not in ("c1", "c2"):
            raise dbus.exceptions.DBusException("No session '%s' known" % sid,
                                                name="org.freedesktop.login1.NoSuchSession")
        return dbus.ObjectPath(session_path(sid))


def main():
    address = sys.argv[1]
    by_pid = "--no-session-by-pid" not in sys.argv[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(address)
    keep = dbus.service.BusName(NAME, conn, do_not_queue=True)
    sessions = {sid: Session(conn, sid) for sid in ("c1", "c2")}
    manager = Manager(conn, by_pid)
    # A second peer on the same bus, for signals that do not come from the name's owner.
    impostor = dbus.bus.BusConnection(address)
    loop = GLib.MainLoop()

    def command(line):
        words = line.split(None, 3)
        verb, sid = words[0], words[1]
        session = sessions[sid]
        if verb == "signal":
            getattr(session, words[2])()
            return
        if verb == "remove":
            session.props["State"] = dbus.String("closing")
            manager.SessionRemoved(sid, dbus.ObjectPath(session_path(sid)))
            return
        if verb == "spoof-remove":
            msg = dbus.lowlevel.SignalMessage(MANAGER_PATH, MANAGER, "SessionRemoved")
            msg.append(sid, dbus.ObjectPath(session_path(sid)), signature="so")
            impostor.send_message(msg)
            impostor.flush()
            return
        prop, value = words[2], wire_value(json.loads(words[3]))
        if verb == "spoof":
            msg = dbus.lowlevel.SignalMessage(session_path(sid), PROPERTIES, "PropertiesChanged")
            msg.append(SESSION, dbus.Dictionary({prop: value}, signature="sv"),
                       dbus.Array([], signature="s"), signature="sa{sv}as")
            impostor.send_message(msg)
            impostor.flush()
            return
        session.props[prop] = value
        if prop not in ANNOUNCED:
            return
        if verb == "set":
            session.PropertiesChanged(SESSION, dbus.Dictionary({prop: value}, signature="sv"),
                                      dbus.Array([], signature="s"))
        else:
            session.PropertiesChanged(SESSION, dbus.Dictionary({}, signature="sv"),
                                      dbus.Array([prop], signature="s"))

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        if line.strip():
            command(line.strip())
            conn.flush()
            report("done")
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    report("ready")
    loop.run()
    del keep, manager


if __name__ == "__main__":
    main()
