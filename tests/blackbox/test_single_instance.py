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
