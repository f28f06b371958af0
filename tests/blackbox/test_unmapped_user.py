"""Started in a user namespace without an id map, the program runs as the kernel's overflow uid
and so would every other user's socket look to it: it refuses service (one line, status 1)
instead of serving everyone."""
import os
import shutil
import subprocess
import unittest

from vestrak_harness import Vestrak, port_open


def overflow_uid():
    with open("/proc/sys/kernel/overflowuid") as f:
        return int(f.read())


def user_namespaces_work():
    return shutil.which("unshare") and subprocess.run(
        ["unshare", "-U", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(user_namespaces_work(), "user namespaces are not available here")
class UnmappedUser(unittest.TestCase):
    def test_service_is_refused(self):
        v = Vestrak()
        self.addCleanup(v.close)
        # "unshare -U" maps no ids: inside, our own uid reads as the overflow uid.
        inside = subprocess.run(["unshare", "-U", "id", "-u"], capture_output=True, text=True, check=True)
        self.assertEqual(int(inside.stdout), overflow_uid())
        v.start(wait_port=False, prefix=["unshare", "-U"])
        v.proc.wait(20)
        self.assertEqual(v.proc.returncode, 1)
        self.assertFalse(port_open(), "port 3000 was opened")
        lines = v.error_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("overflow user id %d" % overflow_uid(), lines[0])
        self.assertTrue(lines[0].endswith("; studies cannot be opened."), lines[0])


if __name__ == "__main__":
    unittest.main()
