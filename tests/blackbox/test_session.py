"""Session changes from a stand-in login manager on a private bus, log-off signals, and the
autostart entry written at every start; all with the real binary."""
import os
import pwd
import shutil
import signal
import socket
import tempfile
import time
import unittest

from session_helpers import LogindStandin, PrivateBus, wait_until
from vestrak_harness import PORT, Vestrak, get, port_open, split_answer


def vestrak_messages(v):
    """Standard error lines that are not the display notice: there should be none."""
    return [line for line in v.stderr().splitlines()
            if "no display found" not in line and ("Vestrak" in line or "bus" in line.lower())]


class SessionCase(unittest.TestCase):
    def start(self, bus=True, logind=True, standin_options=(), **env):
        """The program on a private bus of its own (bus=False: none) with the stand-in on it."""
        self.logind = None
        env.setdefault("XDG_SESSION_ID", "")  # the session is found by process unless a test names it
        if bus:
            private = PrivateBus()
            self.addCleanup(private.close)
            env = {"DBUS_SYSTEM_BUS_ADDRESS": private.address, **env}
            if logind:
                self.logind = LogindStandin(private, *standin_options)
                self.addCleanup(self.logind.close)
        v = Vestrak(env=env)
        self.addCleanup(v.close)
        return v.start()

    def start_subscribed(self, **kwargs):
        v = self.start(**kwargs)
        # The program reads the session's properties once it has subscribed to their changes.
        self.logind.expect("call GetAll")
        return v

    def assertServes(self, v):
        self.assertIsNone(v.proc.poll(), "vestrak ended")
        self.assertEqual(split_answer(get("/?studyUID=1"))[0], "HTTP/1.1 200 OK")

    def assertRefuses(self, v):
        self.assertTrue(wait_until(lambda: not port_open()), "port 3000 still answers")
        self.assertIsNone(v.proc.poll(), "vestrak ended")


class SessionChanges(SessionCase):
    def test_disconnect_stops_the_endpoint_and_connect_starts_it_again(self):
        v = self.start_subscribed()
        self.assertIn("GetSessionByPID %d" % v.proc.pid, self.logind.calls)
        # logind may announce a change with its value or by name only (then it is read back).
        for how in ("set", "invalidate"):
            with self.subTest(how):
                self.logind.send(how + " c1 Active false")
                self.assertRefuses(v)
                self.logind.send(how + " c1 Active true")
                self.assertTrue(wait_until(port_open), "port 3000 did not come back")
                self.assertServes(v)
        # Each change of Active had the session's State read (it stayed "active").
        self.assertEqual(self.logind.calls.count("Get org.freedesktop.login1.Session State"), 4)
        self.assertEqual(vestrak_messages(v), [])
        self.assertEqual(v.stop(), 0)

    def test_connect_with_the_port_taken_is_reported_and_the_next_connect_retries(self):
        v = self.start_subscribed()
        self.logind.send("set c1 Active false")
        self.assertRefuses(v)
        blocker = socket.socket()
        # Past the endpoint's closed connections, which linger in TIME_WAIT on the port.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen()
        try:
            self.logind.send("set c1 Active true")
            self.assertTrue(wait_until(lambda: vestrak_messages(v)), "no error reported")
            self.assertEqual(vestrak_messages(v),
                             ["Vestrak: Could not bind socket. Address and port are already in use."])
            self.assertIsNone(v.proc.poll(), "vestrak ended")
        finally:
            blocker.close()
        self.logind.send("set c1 Active false")
        self.logind.send("set c1 Active true")
        self.assertTrue(wait_until(port_open), "port 3000 did not come back")
        self.assertServes(v)
        self.assertEqual(len(vestrak_messages(v)), 1)

    def test_other_events_change_nothing(self):
        v = self.start_subscribed()
        events = [
            ("connect while connected", "set c1 Active true"),
            ("lock", "signal c1 Lock"),
            ("unlock", "signal c1 Unlock"),
            ("idle", "set c1 IdleHint true"),
            ("another session disconnects", "set c2 Active false"),
            ("another session is removed", "remove c2"),
            ("impostor announces a disconnect", "spoof c1 Active false"),
            ("impostor announces a log-off", 'spoof c1 State "closing"'),
            ("impostor announces the session's removal", "spoof-remove c1"),
            # logind announces no State change; until Active changes nobody reads it.
            ("state closing, unannounced", 'set c1 State "closing"'),
        ]
        for name, command in events:
            with self.subTest(name):
                self.logind.send(command)
                time.sleep(0.3)
                self.assertServes(v)
        # The program was listening all along: a real disconnect still reaches it, and the
        # State read with it finds the session closing.
        self.logind.send("set c1 Active false")
        v.proc.wait(10)
        self.assertEqual(v.proc.returncode, 0)
        self.assertEqual(vestrak_messages(v), [])

    def test_log_off_ends_the_program_with_exit_code_0(self):
        for name, how in (("session removed", ["remove c1"]),
                          ("closing, read when Active turns false",
                           ['set c1 State "closing"', "set c1 Active false"]),
                          ("closing, read when Active is announced by name",
                           ['set c1 State "closing"', "invalidate c1 Active false"]),
                          ("SIGTERM", signal.SIGTERM),
                          ("SIGHUP", signal.SIGHUP)):
            with self.subTest(name):
                v = self.start_subscribed()
                if isinstance(how, list):
                    for command in how:
                        self.logind.send(command)
                else:
                    v.proc.send_signal(how)
                v.proc.wait(10)
                self.assertEqual(v.proc.returncode, 0)
                self.assertFalse(port_open())
                self.assertEqual(vestrak_messages(v), [])

    def test_session_named_by_the_environment_when_not_found_by_process(self):
        v = self.start_subscribed(standin_options=("--no-session-by-pid",), XDG_SESSION_ID="c1")
        self.assertIn("GetSession c1", self.logind.calls)
        self.logind.send("set c1 Active false")
        self.assertRefuses(v)


class WithoutSessionService(SessionCase):
    def test_program_starts_and_serves_normally(self):
        for name, kwargs in (("no bus at all", {"bus": False}),
                             ("bus without logind", {"logind": False}),
                             ("logind without this session", {"standin_options": ("--no-session-by-pid",)})):
            with self.subTest(name):
                v = self.start(**kwargs)
                self.assertServes(v)
                self.assertEqual(vestrak_messages(v), [])
                self.assertEqual(v.stop(), 0)


class FailedStartUp(unittest.TestCase):
    """A start-up step that fails leaves the endpoint off, but log-off still ends the program."""

    def nameless_uid(self):
        for uid in range(54321, 54421):
            try:
                pwd.getpwuid(uid)
            except KeyError:
                return uid
        self.skipTest("no free user id")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "running as a user id without a name needs root and setpriv")
    def test_signals_end_the_program_when_the_user_name_cannot_be_read(self):
        uid = self.nameless_uid()
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                v = Vestrak()
                self.addCleanup(v.close)
                os.chmod(v.tmp.name, 0o755)
                runtime = os.path.join(v.tmp.name, "user-runtime")
                os.mkdir(runtime, 0o700)
                os.chown(runtime, uid, uid)
                v.env.update({"XDG_RUNTIME_DIR": runtime, "HOME": runtime})
                v.start(wait_port=False, prefix=("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                                                 "--clear-groups", "--"))
                self.assertTrue(wait_until(lambda: vestrak_messages(v), 20), "no error reported")
                self.assertEqual(vestrak_messages(v),
                                 ["Vestrak: System Error.  Code: 2. No such file or directory."])
                self.assertFalse(port_open(), "the endpoint must stay off")
                v.proc.send_signal(sig)
                v.proc.wait(10)
                self.assertEqual(v.proc.returncode, 0)


def desktop_entry(text):
    """The keys of the [Desktop Entry] group, string escapes undone."""
    lines = text.split("\n")
    assert lines[0] == "[Desktop Entry]", lines
    values = {}
    for line in lines[1:]:
        if not line:
            continue
        key, _, raw = line.partition("=")
        out, i = "", 0
        while i < len(raw):
            if raw[i] == "\\":
                out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[raw[i + 1]]
                i += 2
            else:
                out += raw[i]
                i += 1
        values[key] = out
    return values


def exec_arguments(value):
    """An Exec value split into arguments: double quotes with \\" \\` \\$ \\\\ escapes, %% for %."""
    args, i = [], 0
    while i < len(value):
        if value[i] == " ":
            i += 1
            continue
        arg = ""
        if value[i] == '"':
            i += 1
            while value[i] != '"':
                if value[i] == "\\":
                    assert value[i + 1] in '"`$\\', value
                    i += 1
                arg += value[i]
                i += 1
            i += 1
        else:
            while i < len(value) and value[i] != " ":
                arg += value[i]
                i += 1
        assert "%" not in arg.replace("%%", ""), "a lone % would be a field code: " + value
        args.append(arg.replace("%%", "%"))
    return args


class AutostartEntry(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vestrak-xdg-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def run_once(self, config_dirs, folder=None):
        v = Vestrak(folder=folder, env={"XDG_CONFIG_DIRS": config_dirs})
        self.addCleanup(v.close)
        v.start()
        self.assertEqual(v.stop(), 0)
        return v

    def test_entry_points_at_the_running_executable(self):
        first, second = os.path.join(self.tmp, "a"), os.path.join(self.tmp, "b")
        entry = os.path.join(first, "autostart", "Vestrak.desktop")
        os.makedirs(os.path.dirname(entry))
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nExec=/old/place/vestrak\n")
        os.chmod(entry, 0o600)
        saved = os.umask(0o077)
        try:
            v = self.run_once(first + ":" + second)
        finally:
            os.umask(saved)
        self.assertEqual(os.stat(entry).st_mode & 0o777, 0o644, "every user must be able to read it")
        with open(entry, "rb") as f:
            self.assertEqual(f.read(), ('[Desktop Entry]\nType=Application\nName=Vestrak\n'
                                        'Exec="%s"\nPath=%s/\n' % (v.exe, v.folder)).encode())
        self.assertEqual(os.listdir(os.path.dirname(entry)), ["Vestrak.desktop"])
        self.assertFalse(os.path.exists(second), "only the first folder of XDG_CONFIG_DIRS is used")

    def test_awkward_folder_names_are_quoted(self):
        folder = os.path.join(self.tmp, 'odd "dir" $HOME `x` back\\slash 100% \ttab\nline')
        os.mkdir(folder)
        v = self.run_once(os.path.join(self.tmp, "xdg"), folder=folder)
        with open(os.path.join(self.tmp, "xdg", "autostart", "Vestrak.desktop")) as f:
            values = desktop_entry(f.read())
        self.assertEqual(exec_arguments(values["Exec"]), [v.exe])
        self.assertEqual(values["Path"], folder + "/")

    def test_unwritable_folder_gives_no_entry_and_no_message(self):
        # Made so that root cannot write either: a path through a regular file, and an entry
        # name taken by a folder.
        blocker = os.path.join(self.tmp, "file")
        with open(blocker, "w") as f:
            f.write("x")
        taken = os.path.join(self.tmp, "taken")
        os.makedirs(os.path.join(taken, "autostart", "Vestrak.desktop"))
        for name, config_dirs in (("under a file", os.path.join(blocker, "xdg")), ("name taken", taken)):
            with self.subTest(name):
                v = self.run_once(config_dirs)
                self.assertEqual(vestrak_messages(v), [])
        self.assertEqual(os.listdir(os.path.join(taken, "autostart")), ["Vestrak.desktop"])
        self.assertTrue(os.path.isdir(os.path.join(taken, "autostart", "Vestrak.desktop")))


if __name__ == "__main__":
    unittest.main()
