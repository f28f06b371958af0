"""A retrieve Horos refuses, on a desktop: Debian's dunst serves org.freedesktop.Notifications on a
private session bus under Xvfb (no tray); dbus-monitor on that bus records the call, and dunst's
own history what it showed. The program also writes its one standard error line."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from horos_rows import UID, run_row
from session_helpers import PrivateBus, wait_until
from xdesk import BINARY, Desktop

SERVICE = "org.freedesktop.Notifications"
SUMMARY = "Horos no trae el estudio"
BODY = ("Estudio %s: Horos no tiene el nodo «pacs_node». El nombre debe ser igual a la descripción "
        "del nodo en Horos, mayúsculas incluidas." % UID)


def blocks(text):
    """dbus-monitor's messages: a head line and its argument lines."""
    found = []
    for line in text.splitlines():
        if line and not line.startswith(" "):
            found.append([line])
        elif found:
            found[-1].append(line.strip())
    return found


@unittest.skipUnless(BINARY and os.geteuid() == 0, "needs VESTRAK_BIN and root (network namespaces)")
class NotificationTest(unittest.TestCase):
    def setUp(self):
        for tool in ("dunst", "dunstctl", "dbus-monitor", "dbus-send"):
            if not shutil.which(tool):
                self.fail("%s is missing (scripts/deps.sh --test)" % tool)
        self.desktop = Desktop(tray=False)
        self.addCleanup(self.desktop.close)
        self.bus = PrivateBus(kind="session")
        self.addCleanup(self.bus.close)
        self.tmp = tempfile.TemporaryDirectory(prefix="vestrak-notify-")
        self.addCleanup(self.tmp.cleanup)
        env = self.desktop.env({"DBUS_SESSION_BUS_ADDRESS": self.bus.address, "HOME": self.tmp.name,
                                "XDG_CONFIG_HOME": os.path.join(self.tmp.name, "config")})
        self.env = env
        self.monitor_log = os.path.join(self.tmp.name, "monitor.txt")
        with open(self.monitor_log, "wb") as log:
            self.monitor = self.start(["dbus-monitor", "--address", self.bus.address], env, log)
        with open(os.path.join(self.tmp.name, "dunst.txt"), "wb") as log:
            self.dunst = self.start(["dunst"], env, log)
        owner = lambda: self.name_owner(env)
        if not wait_until(lambda: owner() or self.dunst.poll() is not None, 15) or not owner():
            with open(os.path.join(self.tmp.name, "dunst.txt"), errors="replace") as log:
                self.fail("dunst did not take %s: %s" % (SERVICE, log.read()))

    def start(self, argv, env, log):
        process = subprocess.Popen(argv, env=env, stdout=log, stderr=subprocess.STDOUT)

        def stop():
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.addCleanup(stop)
        return process

    def name_owner(self, env):
        result = subprocess.run(["dbus-send", "--bus=" + self.bus.address, "--print-reply", "--dest=org.freedesktop.DBus",
                                 "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + SERVICE],
                                env=env, capture_output=True, text=True, timeout=10)
        match = re.search(r'string "(:[0-9.]+)"', result.stdout)
        return match.group(1) if match else None

    def test_a_refused_retrieve_is_a_notification_and_a_line(self):
        report = run_row("-2 no such node", env={"DISPLAY": self.desktop.display,
                                                  "DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        self.assertEqual(report["calls"], ["findObject", "retrieve"])
        self.assertEqual(len(report["lines"]), 1, report["lines"])
        self.assertTrue(report["lines"][0].startswith("Vestrak: Horos cannot retrieve study %s: it has no DICOM "
                                                      'node "pacs_node"' % UID), report["lines"])

        def notify_calls():
            with open(self.monitor_log, encoding="utf-8", errors="replace") as f:
                return [m[1:] for m in blocks(f.read())
                        if m[0].startswith("method call") and "member=Notify" in m[0]]

        self.assertTrue(wait_until(notify_calls, 10), "no Notify call on the bus")
        (args,) = notify_calls()
        self.assertEqual(args[:5], ['string "Vestrak"', "uint32 0", 'string "vestrak"', 'string "%s"' % SUMMARY,
                                    'string "%s"' % BODY])
        # What dunst itself took in: its history, once the notification is closed.
        self.assertTrue(wait_until(lambda: self.dunstctl("count", "displayed").strip() == "1", 10),
                        "dunst shows no notification")
        self.dunstctl("close-all")
        history = json.loads(self.dunstctl("history"))["data"][0]
        self.assertEqual([(n["appname"]["data"], n["summary"]["data"], n["body"]["data"]) for n in history],
                         [("Vestrak", SUMMARY, BODY)])

    def dunstctl(self, *args):
        return subprocess.run(["dunstctl", *args], env=self.env, capture_output=True, text=True, timeout=10,
                              check=True).stdout

if __name__ == "__main__":
    unittest.main()
