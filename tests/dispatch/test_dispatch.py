"""Several users on one machine: the dispatcher owns port 3000, handed its listeners by Debian's
systemd-socket-activate (real LISTEN_FDS), and passes each connection to the Vestrak of the user
it comes from. Three real user ids made for the run, each program and client under its own id
(setpriv)."""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from session_helpers import LogindStandin, PrivateBus, wait_until
from vestrak_harness import PORT, Vestrak

UID = "1.2.840.113619.2.55.3.604688119"
NEEDED = ("setpriv", "systemd-socket-activate", "useradd", "userdel")

# Run under a user: opens `count` connections at once to each address, sends a request on each,
# prints one JSON list of what came back: the body, or "closed" (nothing before the end),
# "refused" or "timeout" (neither answered nor closed).
CLIENT = r"""
import json, socket, sys, threading
count, hosts, request = int(sys.argv[1]), sys.argv[2].split(","), sys.stdin.buffer.read()
results = [None] * (count * len(hosts))
def one(i, host):
    try:
        s = socket.create_connection((host, 3000), timeout=10)
    except ConnectionRefusedError:
        results[i] = "refused"; return
    data = b""
    try:
        s.sendall(request)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        results[i] = "timeout"; return
    except OSError:
        pass
    finally:
        s.close()
    results[i] = data.partition(b"\r\n\r\n")[2].decode("latin-1") if data else "closed"
threads = [threading.Thread(target=one, args=(i, host))
           for i, host in enumerate(h for h in hosts for _ in range(count))]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(results))
"""

# Run under a user: registers with the dispatcher and says in the registration that it is
# another user; then reports whether anything (a byte or a descriptor) arrives within a while.
FORGER = r"""
import array, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(("uid=%s\n" % sys.argv[2]).encode() * 100)
print("registered", flush=True)
s.settimeout(float(sys.argv[3]))
try:
    data, fds, flags, addr = socket.recv_fds(s, 16, 4)
    print("got %d bytes %d descriptors" % (len(data), len(fds)))
except socket.timeout:
    print("nothing")
except OSError:  # the registration ended (reset)
    print("ended")
"""


def system_python():
    # The users cannot run an interpreter from root's home (pyenv); Debian's is readable.
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


def dispatcher_binary():
    path = os.path.join(os.environ.get("VESTRAK_BUILD_DIR", ""), "dispatch", "vestrak-dispatch")
    if not os.path.exists(path):
        raise RuntimeError("no built dispatcher at " + path)
    return path


def ipv6_loopback_exists():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


class User:
    """A real user id made for the run, removed after."""

    def __init__(self, name):
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                        "--shell", "/usr/sbin/nologin", name], check=True)
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid

    def prefix(self):
        return ("setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups", "--")

    def remove(self):
        subprocess.run(["userdel", self.name], check=False, stderr=subprocess.DEVNULL)

    def requests(self, count=1, hosts=("127.0.0.1",), target="/?studyUID=" + UID):
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n" % target).encode()
        result = subprocess.run([*self.prefix(), system_python(), "-c", CLIENT, str(count), ",".join(hosts)],
                                input=request, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError("client of %s failed: %s" % (self.name, result.stderr.decode()))
        return json.loads(result.stdout)


USERS = []


def setUpModule():
    if os.geteuid() != 0 or any(shutil.which(tool) is None for tool in NEEDED):
        raise unittest.SkipTest("needs root and " + ", ".join(NEEDED))
    try:
        for letter in "abc":
            USERS.append(User("vdsp%d%s" % (os.getpid() % 100000, letter)))
    except Exception:
        tearDownModule()
        raise


def tearDownModule():
    for user in USERS:
        user.remove()
    USERS.clear()


def answer(host):
    return 'var horos={host: "%s", port:"9"};' % host


class Dispatcher:
    """vestrak-dispatch under the nobody user, its three sockets made and handed over by
    systemd-socket-activate as the socket unit describes them."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "dispatch")
        # A copy the nobody user may run wherever the build tree lies.
        self.binary = os.path.join(folder, "vestrak-dispatch")
        shutil.copy2(dispatcher_binary(), self.binary)
        self.proc = None
        self.log = os.path.join(folder, "dispatch.log")

    def start(self):
        """Starts listening; like systemd, systemd-socket-activate starts the dispatcher itself
        at the first connection (the first program's registration)."""
        listen = ["--listen=127.0.0.1:%d" % PORT, "--listen=%s" % self.socket]
        if ipv6_loopback_exists():
            listen.insert(1, "--listen=[::1]:%d" % PORT)
        before = len(self.output()) if os.path.exists(self.log) else 0
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen(
                ["systemd-socket-activate", *listen, "--fdname=vestrak-dispatch",
                 "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                 self.binary],
                stdout=log, stderr=log, env={"PATH": os.environ["PATH"]})
        ready = "Listening on %s" % self.socket
        if not wait_until(lambda: ready in self.output()[before:] or self.proc.poll() is not None, 20) \
                or self.proc.poll() is not None:
            raise RuntimeError("systemd-socket-activate did not listen: " + self.output())
        os.chmod(self.socket, 0o666)  # the unit's SocketMode=
        return self

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


class UserVestrak(Vestrak):
    """One user's copy of the program, in a folder that user owns, with its own Horos host."""

    def __init__(self, user, host, dispatch_socket, env=None):
        super().__init__(env={"VESTRAK_DISPATCH_SOCKET": dispatch_socket, **(env or {})})
        self.user = user
        os.chmod(self.tmp.name, 0o755)
        runtime = os.path.join(self.tmp.name, "runtime")
        for path in (self.tmp.name, runtime, self.exe):
            os.chown(path, user.uid, user.gid)
        self.env.update({"HOME": runtime, "XDG_CONFIG_HOME": os.path.join(runtime, "config")})
        # Port 9 refuses at once: the program's attempt to open the study ends quickly.
        self.write_ini("[horos]\nhost=%s\nport=9\nnode=N\n" % host)
        os.chown(self.ini, user.uid, user.gid)

    def start(self, **kwargs):
        return super().start(wait_port=False, prefix=self.user.prefix(), **kwargs)


class DispatchCase(unittest.TestCase):
    def setUp(self):
        self.users = USERS
        tmp = tempfile.TemporaryDirectory(prefix="vestrak-dispatch-")
        self.addCleanup(tmp.cleanup)
        os.chmod(tmp.name, 0o755)
        # The socket's folder is root's and only root may write it, as /run/vestrak is.
        self.run_folder = os.path.join(tmp.name, "run")
        os.mkdir(self.run_folder, 0o755)
        self.dispatcher = Dispatcher(self.run_folder)
        self.programs = []
        self.addCleanup(self.dispatcher.stop)

    def vestrak(self, user, host, **kwargs):
        v = UserVestrak(user, host, self.dispatcher.socket, **kwargs)
        self.addCleanup(v.close)
        self.programs.append(v)
        v.start()
        return v

    def assertServedBy(self, user, host, timeout=10.0):
        """Waits until the user's request is answered with host's answer."""
        last = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            last = user.requests()
            if last == [answer(host)]:
                return
            time.sleep(0.05)
        self.fail("%s not served by %s: %r\n%s\n%s" % (
            user.name, host, last, self.dispatcher.output(),
            "\n".join("%s: %r %s" % (v.user.name, v.proc.poll(), v.stderr()) for v in self.programs)))


class EachUserTheirOwn(DispatchCase):
    def test_requests_reach_their_own_users_program(self):
        a, b, c = self.users
        self.dispatcher.start()
        va = self.vestrak(a, "horos-a.example")
        vb = self.vestrak(b, "horos-b.example")
        self.assertServedBy(a, "horos-a.example")
        self.assertServedBy(b, "horos-b.example")
        hosts = ("127.0.0.1", "::1") if ipv6_loopback_exists() else ("127.0.0.1",)
        with self.subTest("both loopback addresses"):
            self.assertEqual(a.requests(hosts=hosts), [answer("horos-a.example")] * len(hosts))
            self.assertEqual(b.requests(hosts=hosts), [answer("horos-b.example")] * len(hosts))
        with self.subTest("64 at once, mixed"):
            clients = [subprocess.Popen([*user.prefix(), system_python(), "-c", CLIENT, "32", "127.0.0.1"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                       for user in (a, b)]
            request = ("GET /?studyUID=%s HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n" % UID).encode()
            outputs = [client.communicate(request, timeout=60)[0] for client in clients]
            self.assertEqual(json.loads(outputs[0]), [answer("horos-a.example")] * 32)
            self.assertEqual(json.loads(outputs[1]), [answer("horos-b.example")] * 32)
        with self.subTest("a user without a program of theirs"):
            self.assertEqual(c.requests(count=4, hosts=hosts), ["closed"] * 4 * len(hosts))
        # The dispatcher never answers itself, and neither program saw another user's request.
        for v in (va, vb):
            self.assertIsNone(v.proc.poll())
            self.assertNotIn("Origin not allowed", v.stderr())

    def test_a_forged_registration_gets_nothing(self):
        a, b, c = self.users
        self.dispatcher.start()
        self.vestrak(a, "horos-a.example")
        self.assertServedBy(a, "horos-a.example")
        # c registers after a (the latest would win for a's uid) and says it is a.
        forger = subprocess.Popen([*c.prefix(), system_python(), "-c", FORGER, self.dispatcher.socket,
                                   str(a.uid), "3"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(forger.kill)
        self.assertEqual(forger.stdout.readline().strip(), "registered")
        self.assertEqual(a.requests(count=8), [answer("horos-a.example")] * 8)
        self.assertEqual(b.requests(count=2), ["closed"] * 2)
        # Nothing arrives: the registration ends at once (it spoke) or stays silent. Read through
        # the same buffered reader as the first line: it may hold the second one already.
        forger.wait(30)
        self.assertIn(forger.stdout.read().strip(), ("nothing", "ended", "got 0 bytes 0 descriptors"))

    def test_both_serve_again_within_two_seconds_of_a_dispatcher_restart(self):
        a, b, _ = self.users
        self.dispatcher.start()
        self.vestrak(a, "horos-a.example")
        self.vestrak(b, "horos-b.example")
        self.assertServedBy(a, "horos-a.example")
        self.assertServedBy(b, "horos-b.example")
        for round_ in range(2):
            with self.subTest(round=round_):
                self.dispatcher.stop()
                self.dispatcher.start()
                started = time.monotonic()
                self.assertServedBy(a, "horos-a.example", timeout=2.0)
                self.assertServedBy(b, "horos-b.example", timeout=max(0.1, started + 2.0 - time.monotonic()))
                self.assertLess(time.monotonic() - started, 2.0)

    def test_a_program_waits_for_the_dispatcher_and_registers_when_it_comes(self):
        a, _, _ = self.users
        self.dispatcher.start()
        self.dispatcher.stop()  # its socket stays, as systemd's would while the service restarts
        v = self.vestrak(a, "horos-a.example")
        time.sleep(0.5)
        self.assertIsNone(v.proc.poll(), "vestrak ended: " + v.stderr())
        self.dispatcher.start()
        self.assertServedBy(a, "horos-a.example", timeout=2.0)


    def test_a_program_listens_itself_once_the_dispatcher_is_taken_away(self):
        a, b, _ = self.users
        self.dispatcher.start()
        v = self.vestrak(a, "horos-a.example")
        self.assertServedBy(a, "horos-a.example")
        # As stopping the socket unit does: the listeners close and the socket goes.
        self.dispatcher.stop()
        if os.path.exists(self.dispatcher.socket):
            os.unlink(self.dispatcher.socket)
        self.assertServedBy(a, "horos-a.example", timeout=15.0)
        self.assertEqual(b.requests(), ["closed"])  # another user is refused as ever
        self.assertIsNone(v.proc.poll())
        self.assertIn("The dispatcher of port 3000 has been taken away; listening on the port itself",
                      v.stderr())


class SessionOfTheSameUser(DispatchCase):
    def test_an_inactive_session_stops_receiving_and_the_other_serves(self):
        a, _, _ = self.users
        self.dispatcher.start()
        bus = PrivateBus()
        self.addCleanup(bus.close)
        os.chmod(bus.tmp.name, 0o755)
        logind = LogindStandin(bus)
        self.addCleanup(logind.close)
        # The first session's program has no session service; the second one's is told its
        # session's changes by the stand-in.
        self.vestrak(a, "first-session.example")
        self.assertServedBy(a, "first-session.example")
        second = self.vestrak(a, "second-session.example",
                              env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address, "XDG_SESSION_ID": ""})
        self.assertServedBy(a, "second-session.example")
        logind.expect("call GetAll")
        for _ in range(2):
            logind.send("set c1 Active false")
            self.assertServedBy(a, "first-session.example")
            self.assertEqual(a.requests(count=8), [answer("first-session.example")] * 8)
            logind.send("set c1 Active true")
            self.assertServedBy(a, "second-session.example")
        self.assertIsNone(second.proc.poll())
        # Only the attempts to open the studies at the made-up hosts were reported.
        self.assertEqual([l for l in second.error_lines() if "Host not found" not in l], [])


class WithoutDispatcher(DispatchCase):
    def test_the_program_listens_itself(self):
        a, b, _ = self.users
        v = self.vestrak(a, "horos-a.example")  # the socket's path does not exist
        self.assertServedBy(a, "horos-a.example")
        self.assertEqual(b.requests(), ["closed"])  # another user is refused as ever
        self.assertIsNone(v.proc.poll())

    def test_a_socket_in_a_folder_others_may_write_is_refused(self):
        a, _, _ = self.users
        folder = os.path.join(self.run_folder, "open")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        planted = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(planted.close)
        planted.bind(os.path.join(folder, "dispatch"))
        planted.listen()
        v = UserVestrak(a, "horos-a.example", os.path.join(folder, "dispatch"))
        self.addCleanup(v.close)
        v.start()
        self.assertEqual(v.proc.wait(20), 1)
        self.assertEqual(v.error_lines(), ["Vestrak: Dispatcher socket folder %s may be written by others; "
                                           "studies cannot be opened." % folder])


if __name__ == "__main__":
    unittest.main()
