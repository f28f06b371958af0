"""Where an installed copy (under /opt, only root can replace it) keeps its settings: per user,
root included, seeded from the administrator's defaults in $XDG_CONFIG_DIRS or, for earlier
installations, from the Vestrak.ini beside the executable; and a per-user folder that is not the
user's own is refused with the 500 answer naming the fault, nothing written.

Each start runs in a private mount namespace with a tmpfs on /opt, so nothing is installed on
the machine."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from mount_namespace import mount_namespace_problem
from vestrak_harness import binary, get, port_open, split_answer

OTHER_UID = 65534
ADMIN_INI = b"[horos]\r\nhost=admin.example\r\nport=104\r\nnode=N\r\n"
OLD_ADMIN_INI = b"[horos]\r\nhost=old.example\r\nport=105\r\nnode=N\r\n"
INSTALL = r"""
set -e
mount -t tmpfs -o mode=0755 vestrak-opt /opt
mkdir -m 0755 /opt/vestrak
cp "$VESTRAK_SOURCE" /opt/vestrak/vestrak
if [ -n "$OLD_ADMIN" ]; then cp "$OLD_ADMIN" /opt/vestrak/Vestrak.ini; fi
exec /opt/vestrak/vestrak
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root (mount namespaces)")
class InstalledCopy(unittest.TestCase):
    def setUp(self):
        problem = mount_namespace_problem()
        if problem:
            self.fail(problem)
        self.tmp = tempfile.TemporaryDirectory(prefix="vestrak-installed-")
        self.addCleanup(self.tmp.cleanup)
        base = self.tmp.name
        self.home = os.path.join(base, "home")
        self.xdg = [os.path.join(base, "xdg1"), os.path.join(base, "xdg2")]
        for folder in [self.home, os.path.join(base, "run"), *self.xdg]:
            os.makedirs(folder, 0o700)
        self.user_ini = os.path.join(self.home, ".config", "Vestrak", "Vestrak.ini")

    def start(self, old_admin=None):
        base = self.tmp.name
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": os.path.join(base, "run"),
               "XDG_CONFIG_DIRS": ":".join(self.xdg), "VESTRAK_SOURCE": binary(),
               "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(base, "no-bus")}
        if old_admin is not None:
            path = os.path.join(base, "old-admin.ini")
            with open(path, "wb") as f:
                f.write(old_admin)
            env["OLD_ADMIN"] = path
        self.stderr_path = os.path.join(base, "stderr.txt")
        with open(self.stderr_path, "wb") as err:
            proc = subprocess.Popen(["unshare", "-m", "sh", "-c", INSTALL], env=env, cwd="/",
                                    stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 20
        while not port_open():
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("vestrak did not start: " + open(self.stderr_path).read())
            time.sleep(0.02)
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(15), 0)

    def user_file(self):
        with open(self.user_ini, "rb") as f:
            return f.read()

    def test_root_gets_a_file_of_its_own_from_the_first_config_folder_with_defaults(self):
        # The second folder has the file, and an earlier installation's file is beside the
        # executable too: $XDG_CONFIG_DIRS wins.
        os.makedirs(os.path.join(self.xdg[1], "Vestrak"))
        with open(os.path.join(self.xdg[1], "Vestrak", "Vestrak.ini"), "wb") as f:
            f.write(ADMIN_INI)
        proc = self.start(old_admin=OLD_ADMIN_INI)
        status, _, body = split_answer(get("/?studyUID=1.2.3"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b'var horos={host: "admin.example", port:"104"};')
        self.assertEqual(self.user_file(), ADMIN_INI)
        self.stop(proc)
        with open(os.path.join(self.xdg[1], "Vestrak", "Vestrak.ini"), "rb") as f:
            self.assertEqual(f.read(), ADMIN_INI, "the administrator's file is only read")

    def test_the_file_beside_the_executable_still_serves_when_no_config_folder_has_one(self):
        proc = self.start(old_admin=OLD_ADMIN_INI)
        _, _, body = split_answer(get("/?studyUID=1.2.3"))
        self.assertEqual(body, b'var horos={host: "old.example", port:"105"};')
        self.assertEqual(self.user_file(), OLD_ADMIN_INI)
        self.stop(proc)

    def test_a_settings_folder_of_another_user_is_refused_and_nothing_written(self):
        # Another user made the folder, open to all, and put a link to our notes in it.
        notes = os.path.join(self.home, "notes.txt")
        with open(notes, "wb") as f:
            f.write(b"my notes\n")
        folder = os.path.dirname(self.user_ini)
        os.makedirs(folder)
        os.chown(folder, OTHER_UID, OTHER_UID)
        os.chmod(folder, 0o777)
        os.symlink(notes, self.user_ini)
        os.lchown(self.user_ini, OTHER_UID, OTHER_UID)
        proc = self.start()
        status, _, body = split_answer(get("/?studyUID=1.2.3"))
        self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
        self.assertIn(b"Settings folder " + folder.encode() + b" belongs to uid 65534", body)
        self.assertEqual(sorted(os.listdir(folder)), ["Vestrak.ini"])
        with open(notes, "rb") as f:
            self.assertEqual(f.read(), b"my notes\n")
        # Once the user has made the folder their own, the program serves again.
        shutil.rmtree(folder)
        status, _, body = split_answer(get("/?studyUID=1.2.3"))
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(body, b'var horos={error:"ERR-0"};')
        self.stop(proc)


if __name__ == "__main__":
    unittest.main()
