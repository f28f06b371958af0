"""The Debian package as an administrator and the users of a shared workstation meet it.

Checks the package's control fields and file list, runs lintian and desktop-file-validate on it,
then unpacks it into a root-owned folder and starts the program in it as throwaway users (uids
with no account on this machine, given one through a private /etc/passwd) without a display:
each user is served and gets a settings file of their own, seeded from an administrator's
Vestrak.ini when one is beside the executable.

Needs root. The module runs itself again inside private network and mount namespaces, so port
3000 and /etc/passwd of the machine are left alone. The package comes from $VESTRAK_DEB, or
dist/vestrak_*.deb of this tree.
"""
import glob
import gzip
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

if os.geteuid() == 0 and not os.environ.get("VESTRAK_PACKAGE_NAMESPACES"):
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from mount_namespace import mount_namespace_problem
    if problem := mount_namespace_problem():
        sys.exit("tests/package " + problem)
    os.environ["VESTRAK_PACKAGE_NAMESPACES"] = "1"
    sys.stdout.flush()
    os.execvp("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--",
                          sys.executable] + sys.orig_argv[1:])

PORT = 3000
USERS = {"ana": 61001, "ben": 61002, "cleo": 61003}
DEFAULT_INI = b"[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n"
# As an administrator might write it; each user's copy comes back in normal form.
ADMIN_INI = b"[horos]\nhost = 127.0.0.1 \nport=104\nnode=\"ARCHIVE\"\n"
ADMIN_INI_NORMAL = b"[horos]\r\nhost=127.0.0.1\r\nport=104\r\nnode=ARCHIVE\r\n"
AUTOSTART = b'[Desktop Entry]\nType=Application\nName=Vestrak\nExec="/usr/bin/vestrak"\nPath=/usr/bin/\n'
FILES = {
    "usr/bin/vestrak": 0o755,
    "usr/lib/vestrak/vestrak-dispatch": 0o755,
    "usr/lib/systemd/system/vestrak-dispatch.service": 0o644,
    "usr/lib/systemd/system/vestrak-dispatch.socket": 0o644,
    "usr/share/applications/vestrak.desktop": 0o644,
    "usr/share/icons/hicolor/48x48/apps/vestrak.png": 0o644,
    "usr/share/icons/hicolor/scalable/apps/vestrak.svg": 0o644,
    "usr/share/man/man1/vestrak.1.gz": 0o644,
    "usr/share/doc/vestrak/changelog.Debian.gz": 0o644,
    "usr/share/doc/vestrak/copyright": 0o644,
    "usr/share/doc/vestrak/examples/chromium-local-network-access.json": 0o644,
    "usr/share/doc/vestrak/examples/firefox-policies.json": 0o644,
    "etc/xdg/autostart/Vestrak.desktop": 0o644,
}


def package_path():
    path = os.environ.get("VESTRAK_DEB")
    if path:
        return os.path.abspath(path)
    found = sorted(glob.glob(os.path.join(ROOT, "dist", "vestrak_*.deb")))
    if len(found) != 1:
        raise RuntimeError("set VESTRAK_DEB or build exactly one dist/vestrak_*.deb (scripts/package.sh)")
    return found[0]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Vestrak VERSION ([0-9.]+)", f.read()).group(1)


def package_version():
    """The version a package built here must have: the Debian revision names this release."""
    release = platform.freedesktop_os_release()
    version_id = release.get("VERSION_ID", "")
    if release.get("ID") == "debian" and version_id.isdigit():
        return f"{project_version()}-1~deb{version_id}"
    return f"{project_version()}-1"


def package_of_library(soname):
    """The Debian package holding soname here (libqt6core6 on Debian 12, libqt6core6t64 on 13)."""
    found = run("dpkg-query", "-S", f"*/{soname}").stdout.split(":")[0]
    if not found:
        raise RuntimeError(f"no installed package holds {soname}")
    return found


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, **kwargs)


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
            return True
    except OSError:
        return False


def request_as(uid, target):
    """GET target from the program as user uid (the browser of that user); returns the raw answer."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(reader)
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                while chunk := s.recv(65536):
                    os.write(writer, chunk)
        finally:
            os._exit(0)
    os.close(writer)
    chunks = []
    while chunk := os.read(reader, 65536):
        chunks.append(chunk)
    os.close(reader)
    os.waitpid(pid, 0)
    return b"".join(chunks)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root: unpacks as root and starts the program as other users")
    if os.environ.get("VESTRAK_PACKAGE_NAMESPACES") != "1":
        raise RuntimeError("not in the private namespaces this module starts; /etc/passwd must not be touched")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Package(unittest.TestCase):
    """What dpkg, lintian and the desktop see of the package file."""

    @classmethod
    def setUpClass(cls):
        cls.deb = package_path()
        cls.tmp = tempfile.TemporaryDirectory(prefix="vestrak-deb-")
        cls.root = cls.tmp.name
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_control_fields(self):
        version = package_version()
        arch = run("dpkg", "--print-architecture").stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"vestrak_{version}_{arch}.deb")
        self.assertEqual(self.field("Package"), "vestrak")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertEqual(self.field("Section"), "science")
        self.assertEqual(self.field("Priority"), "optional")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        summary, _, long_text = self.field("Description").partition("\n")
        self.assertIn("Horos", summary)
        self.assertIn("~/.config/Vestrak/Vestrak.ini", long_text)
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {d.split()[0] for d in depends}
        # From the binary (shlibdeps, with versions), and the Wayland platform plugin by name.
        # Qt's packages by this release's names (Debian 13 renamed some for 64-bit time).
        qt = [package_of_library(f"libQt6{part}.so.6") for part in ("Core", "Gui", "Widgets", "DBus")]
        for lib in ["libc6", "libstdc++6"] + qt:
            self.assertIn(lib, names)
        self.assertTrue(any(re.fullmatch(rf"{re.escape(qt[0])} \(>= [^)]+\)", d) for d in depends), depends)
        self.assertIn("qt6-wayland", names)
        conffiles = run("dpkg-deb", "-I", self.deb, "conffiles").stdout.split()
        self.assertEqual(conffiles, ["/etc/xdg/autostart/Vestrak.desktop"])

    def test_file_list(self):
        files = {}
        for line in run("dpkg-deb", "-c", self.deb).stdout.splitlines():
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            path = path.removeprefix("./")
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)
            else:
                files[path] = mode
        self.assertEqual(set(files), set(FILES))
        for path, mode in FILES.items():
            self.assertEqual(os.stat(os.path.join(self.root, path)).st_mode & 0o7777, mode, path)
        exe = os.path.join(self.root, "usr/bin/vestrak")
        self.assertNotIn("not stripped", run("file", exe).stdout)
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/vestrak.1.gz"), "rt") as f:
            page = f.read()
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SETTINGS FILE", "WHAT THE BROWSER GETS",
                        "NETWORK", "FILES", "EXIT STATUS"):
            self.assertRegex(page, rf'(?m)^\.SH "?{section}"?$')

    def test_desktop_entries(self):
        for path in ("usr/share/applications/vestrak.desktop", "etc/xdg/autostart/Vestrak.desktop"):
            with self.subTest(path):
                result = run("desktop-file-validate", os.path.join(self.root, path))
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        with open(os.path.join(self.root, "etc/xdg/autostart/Vestrak.desktop"), "rb") as f:
            self.assertEqual(f.read(), AUTOSTART)
        with open(os.path.join(self.root, "usr/share/applications/vestrak.desktop")) as f:
            menu = f.read()
        self.assertIn('\nExec="/usr/bin/vestrak"', menu)
        self.assertIn("\nIcon=vestrak\n", menu)

    def test_lintian_reports_no_error(self):
        result = run("lintian", "--fail-on", "error", "--tag-display-limit", "0", self.deb)
        print("\nlintian:\n" + (result.stdout + result.stderr or "(nothing)\n"), file=sys.stderr)
        self.assertEqual(result.returncode, 0)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")


class InstalledProgram(unittest.TestCase):
    """The unpacked program, started as root and as ordinary users without a display."""

    @classmethod
    def setUpClass(cls):
        deb = package_path()
        cls.tmp = tempfile.TemporaryDirectory(prefix="vestrak-installed-")
        base = cls.tmp.name
        os.chmod(base, 0o755)
        cls.root = os.path.join(base, "root")
        os.mkdir(cls.root, 0o755)
        subprocess.run(["dpkg-deb", "-x", deb, cls.root], check=True)
        cls.exe = os.path.join(cls.root, "usr/bin/vestrak")
        cls.admin_ini = os.path.join(cls.root, "usr/bin/Vestrak.ini")
        # What the program says of itself: the upstream part, without the Debian revision.
        cls.version = run("dpkg-deb", "-f", deb, "Version").stdout.strip().rpartition("-")[0]

        # Each user: a home and a runtime folder of their own; an account in a private passwd.
        cls.homes, cls.runtimes = {}, {}
        accounts = ""
        for name, uid in USERS.items():
            cls.homes[name] = os.path.join(base, "home", name)
            cls.runtimes[name] = os.path.join(base, "run", name)
            for folder in (cls.homes[name], cls.runtimes[name]):
                os.makedirs(folder)
                os.chmod(os.path.dirname(folder), 0o755)
                os.chown(folder, uid, uid)
                os.chmod(folder, 0o700)
            accounts += f"{name}:x:{uid}:{uid}::{cls.homes[name]}:/bin/sh\n"
        passwd = os.path.join(base, "passwd")
        shutil.copyfile("/etc/passwd", passwd)
        with open(passwd, "a") as f:
            f.write(accounts)
        subprocess.run(["mount", "--bind", passwd, "/etc/passwd"], check=True)
        # The all-users autostart folder the program would use; nobody but root may write there.
        cls.xdg = os.path.join(base, "xdg")
        os.mkdir(cls.xdg, 0o755)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", "/etc/passwd"], check=False)
        cls.tmp.cleanup()

    def tearDown(self):
        if os.path.exists(self.admin_ini):
            os.remove(self.admin_ini)

    def command(self, user, args=(), exe=None, env=None):
        """The command line and environment of a start as user (None: root)."""
        environment = {"PATH": "/usr/bin:/bin", "XDG_CONFIG_DIRS": self.xdg,
                       "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
        cmd = [exe or self.exe, *args]
        if user is not None:
            environment.update(HOME=self.homes[user], XDG_RUNTIME_DIR=self.runtimes[user])
            uid = USERS[user]
            cmd = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"] + cmd
        environment.update(env or {})
        return cmd, {k: v for k, v in environment.items() if v is not None}

    def start(self, user, exe=None, env=None):
        cmd, environment = self.command(user, exe=exe, env=env)
        proc = subprocess.Popen(cmd, env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 15
        while not port_open():
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail(f"vestrak did not start listening: {proc.communicate()[1]!r}")
            time.sleep(0.05)
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=15)
        self.assertEqual(proc.returncode, 0, err)
        return err.decode(errors="replace")

    def answer_body(self, user, target="/?studyUID=1.2.3"):
        raw = request_as(USERS[user], target)
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), raw)
        return body

    def settings_of(self, user, config=".config"):
        path = os.path.join(self.homes[user], config, "Vestrak", "Vestrak.ini")
        with open(path, "rb") as f:
            text = f.read()
        for folder in (os.path.dirname(path), os.path.dirname(os.path.dirname(path))):
            st = os.stat(folder)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (USERS[user], 0o700), folder)
        self.assertEqual(os.stat(path).st_uid, USERS[user])
        return text

    def snapshot(self):
        """Every path under the temporary folder, with its size and modification time."""
        paths = {}
        for folder, _, names in os.walk(self.tmp.name):
            for path in [folder] + [os.path.join(folder, n) for n in names]:
                st = os.lstat(path)
                paths[path] = (st.st_size, st.st_mtime_ns)
        return paths

    def test_options_answer_without_starting(self):
        before = self.snapshot()
        # The port is taken and nothing may be written: a start would end silently instead.
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier TIME_WAITs
            taken.bind(("127.0.0.1", PORT))
            taken.listen()
            cases = (
                (["--version"], 0, f"Vestrak {self.version}\n", ""),
                (["--help"], 0, re.compile(r"Usage: vestrak \[OPTION\]\n.*--quit.*See vestrak\(1\)\.\n\Z", re.S), ""),
                (["--bogus"], 2, "", re.compile(r"vestrak: unknown option '--bogus'\nUsage: vestrak .*\Z", re.S)),
            )
            for args, code, out, err in cases:
                with self.subTest(args=args):
                    cmd, environment = self.command("ana", args)
                    result = subprocess.run(cmd, env=environment, capture_output=True, text=True, timeout=15)
                    self.assertEqual(result.returncode, code)
                    for stream, expected in ((result.stdout, out), (result.stderr, err)):
                        if isinstance(expected, str):
                            self.assertEqual(stream, expected)
                        else:
                            self.assertRegex(stream, expected)
        self.assertEqual(self.snapshot(), before, "no file or folder was made or changed")

    def test_each_user_gets_a_settings_file_of_their_own(self):
        # No administrator's file: the default, and the answer for a Horos not configured.
        proc = self.start("ben")
        self.assertEqual(self.answer_body("ben"), b'var horos={error:"ERR-0"};')
        self.assertEqual(self.settings_of("ben"), DEFAULT_INI)
        self.stop(proc)

        # The administrator ships the Horos connection for everyone: new users start with it.
        with open(self.admin_ini, "wb") as f:
            f.write(ADMIN_INI)
        os.chmod(self.admin_ini, 0o644)
        proc = self.start("cleo")
        self.assertEqual(self.answer_body("cleo"), b'var horos={host: "127.0.0.1", port:"104"};')
        self.assertEqual(self.settings_of("cleo"), ADMIN_INI_NORMAL)
        self.stop(proc)
        # An existing user keeps their own file.
        proc = self.start("ben")
        self.assertEqual(self.answer_body("ben"), b'var horos={error:"ERR-0"};')
        self.assertEqual(self.settings_of("ben"), DEFAULT_INI)
        self.stop(proc)

        with open(self.admin_ini, "rb") as f:
            self.assertEqual(f.read(), ADMIN_INI, "the administrator's file is only read")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.exe))), ["Vestrak.ini", "vestrak"])
        self.assertEqual(os.listdir(self.xdg), [], "an ordinary user writes no autostart entry")

    def test_config_folder_from_the_environment(self):
        user = "ana"
        cases = (
            # Without HOME, the home folder of the user's account.
            ("HOME unset", {"HOME": None}, ".config"),
            ("XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": os.path.join(self.homes[user], "cfg")}, "cfg"),
        )
        for name, env, config in cases:
            with self.subTest(name):
                proc = self.start(user, env=env)
                self.assertEqual(self.answer_body(user), b'var horos={error:"ERR-0"};')
                self.assertEqual(self.settings_of(user, config), DEFAULT_INI)
                self.stop(proc)

    def test_autostart_entry_only_for_an_executable_only_root_can_replace(self):
        # Started by root from the root-owned tree: the entry is the package's, for this place.
        entry = os.path.join(self.xdg, "autostart", "Vestrak.desktop")
        # The entry is written during start-up, before the program reacts to SIGTERM.
        self.stop(self.start(None))
        with open(entry, "rb") as f:
            written = f.read()
        folder = os.path.dirname(self.exe)
        self.assertEqual(written, AUTOSTART.replace(b"/usr/bin/", folder.encode() + b"/"))
        os.remove(entry)

        # A copy in a user's folder, run once by root: that user could swap it, so no entry.
        own = os.path.join(self.homes["ana"], "bin")
        os.mkdir(own)
        shutil.copy2(self.exe, own)
        os.chown(own, USERS["ana"], USERS["ana"])
        try:
            self.stop(self.start(None, exe=os.path.join(own, "vestrak")))
            self.assertFalse(os.path.exists(entry))
        finally:
            shutil.rmtree(own)
            shutil.rmtree(os.path.dirname(entry), ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
