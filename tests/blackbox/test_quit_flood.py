"""A flood of "quit" notices (second starts with --quit, and datagrams sent straight to the
first instance's notice socket) leaves one quit question on the screen, not one per notice."""
import glob
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import xdesk  # noqa: E402  (the desktop tests' private X server and program runner)

NOTICES = 2000


class QuitFlood(unittest.TestCase):
    def setUp(self):
        self.desktop = xdesk.Desktop(tray=False)
        self.addCleanup(self.desktop.close)
        self.vestrak = xdesk.Vestrak(self.desktop)
        self.addCleanup(self.vestrak.stop)

    def questions(self):
        return self.desktop.xdotool("search", "--onlyvisible", "--name", "^Responda$").split()

    def test_one_question_however_many_notices(self):
        runtime = self.vestrak.env["XDG_RUNTIME_DIR"]
        sockets = xdesk.wait_for(lambda: glob.glob(os.path.join(runtime, "vestrak", "*.sock")), 20)
        self.assertTrue(sockets, "no notice socket")
        # Real second starts first: the question opens.
        code, output = self.vestrak.second_start("--quit")
        self.assertEqual(code, 0, output)
        self.assertTrue(xdesk.wait_for(self.questions, 20), "no quit question")
        # Then the flood, as fast as the socket takes it, and a few more second starts.
        sent = 0
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.setblocking(False)
            deadline = time.monotonic() + 60
            while sent < NOTICES and time.monotonic() < deadline:
                try:
                    s.sendto(b"quit", sockets[0])
                    sent += 1
                except BlockingIOError:
                    time.sleep(0.005)  # the program reads 32 a wake-up; let it catch up
        self.assertEqual(sent, NOTICES)
        for _ in range(3):
            self.assertEqual(self.vestrak.second_start("--quit")[0], 0)
        # The notices are read while the question is open (its event loop runs): wait until the
        # socket takes datagrams again, then a moment for the last ones.
        self.assertTrue(xdesk.wait_for(lambda: not os.path.exists(sockets[0]) or self._drained(sockets[0]), 60))
        time.sleep(1)
        self.assertEqual(len(self.questions()), 1, "one question, not one per notice")
        self.assertTrue(self.vestrak.running(), self.vestrak.stderr())

    def _drained(self, path):
        # One more notice gets through once the queue has room again and the loop is idle.
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
                s.setblocking(False)
                s.sendto(b"start", path)
            return True
        except BlockingIOError:
            return False


if __name__ == "__main__":
    unittest.main()
