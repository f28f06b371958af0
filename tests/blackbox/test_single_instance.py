"""One instance per user, login session and executable file name, with the real binary."""
import os
import shutil
import signal
import tempfile
import unittest

from session_helpers import wait_until
from vestrak_harness import Vestrak, get, port_open, split_answer

NO_DISPLAY_LINE = "Vestrak: no display found"


class SingleInstance(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vestrak-sic-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        self.autostart = os.path.join(self.tmp, "xdg", "autostart", "Vestrak.desktop")
        # Every start of a test shares the user's runtime folder and login session.
        self.env = {"XDG_RUNTIME_DIR": runtime, "XDG_SESSION_ID": "s1",
                    "XDG_CONFIG_DIRS": os.path.join(self.tmp, "xdg")}

    def instance(self, name="vestrak", folder=None, **env):
        v = Vestrak(name=name, folder=folder, env={**self.env, **env})
        self.addCleanup(v.close)
        return v

    def run_to_end(self, v):
        v.start(wait_port=False)
        v.proc.wait(10)
        return v.proc.returncode

    def assertServes(self, v):
        self.assertIsNone(v.proc.poll(), "the first instance ended")
        self.assertEqual(split_answer(get("/?studyUID=1"))[0], "HTTP/1.1 200 OK")

    def test_second_start_ends_at_once_and_touches_nothing(self):
        first = self.instance().start()
        self.assertServes(first)  # the request writes the settings file
        settings = (first.read_ini(), os.stat(first.ini).st_mtime_ns)
        # The entry is written at the end of start-up, after the port opens.
        self.assertTrue(wait_until(lambda: os.path.exists(self.autostart)))
        os.remove(self.autostart)

        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(elsewhere)
        for where, folder in (("same folder", first.folder), ("another folder", elsewhere)):
            with self.subTest(where):
                second = self.instance(folder=folder)
                self.assertEqual(self.run_to_end(second), 0)
                # It ended before Qt came up: not even the display notice was written.
                self.assertEqual(second.stderr(), "")
                self.assertEqual((first.read_ini(), os.stat(first.ini).st_mtime_ns), settings)
                self.assertFalse(os.path.exists(os.path.join(elsewhere, "Vestrak.ini")))
                self.assertFalse(os.path.exists(self.autostart), "the second start wrote the autostart entry")
                self.assertServes(first)
        self.assertEqual(first.stop(), 0)

    def test_second_start_with_a_command_ends_at_once(self):
        # Without a display the running instance has no windows to show: it goes on serving.
        first = self.instance().start()
        for option in ("--activity", "--settings", "--quit"):
            with self.subTest(option):
                second = self.instance(folder=first.folder)
                second.start(wait_port=False, args=(option,))
                second.proc.wait(10)
                self.assertEqual((second.proc.returncode, second.stderr()), (0, ""))
                self.assertServes(first)
        self.assertEqual(first.error_lines(), [])
        self.assertEqual(first.stop(), 0)

    def test_other_names_and_sessions_pass_the_guard(self):
        # Past the guard they meet the first instance's port and end quietly with exit code 0.
        first = self.instance().start()
        for what, name, env in (("renamed copy", "vestrak-copy", {}),
                                ("another login session", "vestrak", {"XDG_SESSION_ID": "s2"})):
            with self.subTest(what):
                folder = tempfile.mkdtemp(dir=self.tmp)
                shutil.copy2(first.exe, os.path.join(folder, name))
                other = self.instance(name=name, folder=folder, **env)
                self.assertEqual(self.run_to_end(other), 0)
                self.assertIn(NO_DISPLAY_LINE, other.stderr())
                self.assertServes(first)

    def test_killed_first_instance_does_not_block_the_next(self):
        killed = self.instance().start()
        killed.proc.send_signal(signal.SIGKILL)
        killed.proc.wait(10)
        self.assertFalse(port_open())

        # The lock died with the process; its notice socket is left behind and gets replaced.
        successor = self.instance(folder=killed.folder).start()
        self.assertServes(successor)
        late = self.instance(folder=killed.folder)
        self.assertEqual(self.run_to_end(late), 0)
        self.assertEqual(late.stderr(), "")
        self.assertServes(successor)


if __name__ == "__main__":
    unittest.main()


# Runs in a mount namespace of its own with a fresh /tmp in which another user has made
# /tmp/vestrak-<our uid> first; the program lies on another fresh file system, since the real
# /tmp (and the build) is out of sight. Prints what the test checks.
SQUATTED_TMP = r"""
set -e
mount -t tmpfs -o mode=0755 vestrak-bin /mnt
cp "$VESTRAK_SOURCE" /mnt/vestrak
mount -t tmpfs -o mode=1777 vestrak-tmp /tmp
mkdir -m 0700 /tmp/vestrak-$(id -u) /tmp/home
chown 65534:65534 /tmp/vestrak-$(id -u)
export HOME=/tmp/home XDG_CONFIG_DIRS=/tmp/xdg XDG_SESSION_ID=squatted
unset XDG_RUNTIME_DIR XDG_CACHE_HOME DISPLAY WAYLAND_DISPLAY
/mnt/vestrak 2>/tmp/first.err &
first=$!
for i in $(seq 200); do
    ls /tmp/home/.cache/vestrak-*/*.sock >/dev/null 2>&1 && break
    sleep 0.05
done
set +e
/mnt/vestrak 2>/tmp/second.err
echo "second=$?"
kill $first
wait $first
echo "first=$?"
echo "guard=$(stat -c '%U %a' /tmp/home/.cache/vestrak-* 2>&1)"
echo "squatted=$(ls -A /tmp/vestrak-$(id -u) | wc -l)"
grep -v 'no display' /tmp/first.err | sed 's/^/first: /'
grep -v 'no display' /tmp/second.err | sed 's/^/second: /'
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root (mount namespaces)")
class SquattedTmpFolder(unittest.TestCase):
    def test_a_folder_of_another_user_is_passed_over_for_a_private_one(self):
        from mount_namespace import mount_namespace_problem
        from vestrak_harness import binary
        problem = mount_namespace_problem()
        if problem:
            self.fail(problem)
        import socket
        import subprocess
        result = subprocess.run(["unshare", "-m", "sh", "-c", SQUATTED_TMP], capture_output=True, text=True,
                                timeout=60, env={"PATH": "/usr/bin:/bin", "VESTRAK_SOURCE": binary(),
                                                 "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/bus"})
        lines = result.stdout.splitlines()
        uid = os.geteuid()
        host = socket.gethostname()
        # The guard works: the second start found the first and ended at once.
        self.assertIn("second=0", lines, result.stdout + result.stderr)
        self.assertIn("first=0", lines)
        self.assertIn("guard=root 700", lines)
        self.assertIn("squatted=0", lines, "nothing was put in the other user's folder")
        said = ("Vestrak: /tmp/vestrak-%d is not a private folder of this user; using /tmp/home/.cache/vestrak-%s"
                % (uid, host))
        # One line from each start (the toolkit's own notices aside).
        self.assertEqual([l for l in lines if l.startswith("first: Vestrak")], ["first: " + said])
        self.assertEqual([l for l in lines if l.startswith("second: Vestrak")], ["second: " + said])
