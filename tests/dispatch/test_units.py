"""The dispatcher's systemd units as the package installs them: systemd-analyze verify finds no
fault, and the service's exposure stays low."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging")


@unittest.skipUnless(shutil.which("systemd-analyze"), "needs systemd-analyze (Debian: systemd)")
class Units(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="vestrak-units-")
        self.addCleanup(tmp.cleanup)
        self.folder = tmp.name
        # The service as installed, naming the built dispatcher (verify checks that it exists).
        dispatcher = os.path.join(os.environ.get("VESTRAK_BUILD_DIR", ""), "dispatch", "vestrak-dispatch")
        self.assertTrue(os.path.exists(dispatcher), "no built dispatcher at " + dispatcher)
        with open(os.path.join(PACKAGING, "vestrak-dispatch.service.in")) as f:
            unit = f.read()
        self.assertIn("@VESTRAK_DISPATCH_EXECUTABLE@", unit)
        self.service = os.path.join(self.folder, "vestrak-dispatch.service")
        with open(self.service, "w") as f:
            f.write(unit.replace("@VESTRAK_DISPATCH_EXECUTABLE@", os.path.abspath(dispatcher)))
        self.socket = os.path.join(self.folder, "vestrak-dispatch.socket")
        shutil.copy(os.path.join(PACKAGING, "vestrak-dispatch.socket"), self.socket)

    def test_verify_finds_nothing_to_say(self):
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", self.socket, self.service],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_service_exposure(self):
        result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", self.service],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        level = re.search(r"Overall exposure level for vestrak-dispatch\.service: ([0-9.]+)", result.stdout)
        self.assertIsNotNone(level, result.stdout)
        self.assertLessEqual(float(level.group(1)), 1.5, result.stdout)


if __name__ == "__main__":
    unittest.main()
