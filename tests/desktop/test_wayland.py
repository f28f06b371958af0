"""The real binary in a Wayland session: weston (headless) as the compositor, a private session
bus with a StatusNotifierItem watcher stand-in as the tray, and only WAYLAND_DISPLAY naming the
display. What the compositor shows is read from its scene graph."""

import time
import unittest

from sni import StatusNotifierTray
from wdesk import Weston
from xdesk import BINARY, Vestrak, wait_for


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class WaylandTest(unittest.TestCase):
    def setUp(self):
        self.weston = Weston()
        self.addCleanup(self.weston.close)

    def start(self, **tray):
        """The tray (StatusNotifierTray's arguments), then the program."""
        self.tray = StatusNotifierTray(**tray)
        self.addCleanup(self.tray.close)
        # The program's runtime folder is the session's, where the compositor's socket is.
        self.app = Vestrak(self.weston, session_bus=self.tray.address, runtime=self.weston.runtime)
        self.addCleanup(self.app.stop)

    def windows(self):
        return [title for title, pid in self.weston.toplevels() if pid == self.app.process.pid]

    def serving(self):
        try:
            return self.app.get("/?studyUID=1") == ("HTTP/1.1 200 OK", 'var horos={error:"ERR-0"};')
        except Exception:  # noqa: BLE001 - not listening yet
            return False

    def test_runs_on_wayland_serves_the_browser_and_opens_actividad_from_the_tray(self):
        self.start()
        item = self.tray.wait_item()
        self.assertIsNotNone(item, "no item registered; stderr:\n" + self.app.stderr())
        with open("/proc/%d/maps" % self.app.process.pid) as f:
            self.assertIn("libqwayland", f.read(), "not on Qt's Wayland platform")
        self.assertEqual(self.app.get("/?studyUID=1"), ("HTTP/1.1 200 OK", 'var horos={error:"ERR-0"};'))

        item.activate()
        time.sleep(1.5)
        self.assertEqual(self.windows(), [])
        item.activate(times=2)
        self.assertTrue(wait_for(lambda: self.windows() == ["Actividad"], 15),
                        "the compositor shows %r" % self.windows())
        self.assertTrue(self.app.running())
        self.assertEqual(self.app.stderr(), "")

    def test_a_panel_that_comes_after_the_program_gets_its_icon(self):
        # Started at log-in, the program can be up before the panel: the tray's watcher comes
        # later, or the watcher is there and its host (the panel) registers later.
        for late in ("watcher", "host"):
            with self.subTest(late=late):
                self.start(watcher=late == "host", host=False)
                try:
                    self.assertTrue(wait_for(self.serving, 20), "not serving; stderr:\n" + self.app.stderr())
                    self.assertIsNone(self.tray.wait_item(timeout=2), "an item registered without a host")
                    if late == "watcher":
                        self.tray.start_watcher(host=True)
                    else:
                        self.tray.register_host()
                    item = self.tray.wait_item()
                    self.assertIsNotNone(item, "no item registered; stderr:\n" + self.app.stderr())
                    item.activate(times=2)
                    self.assertTrue(wait_for(lambda: self.windows() == ["Actividad"], 15),
                                    "the compositor shows %r" % self.windows())
                    self.assertEqual(self.app.stderr(), "")
                finally:
                    # One instance per session: the next round's program must not find this one.
                    self.app.stop()
                    self.tray.close()

    def test_windows_name_the_desktop_file_whatever_the_executable_is_called(self):
        # A copy under another name: the shell still matches the windows to vestrak.desktop.
        self.tray = StatusNotifierTray()
        self.addCleanup(self.tray.close)
        self.app = Vestrak(self.weston, args=("--quit",), session_bus=self.tray.address, runtime=self.weston.runtime,
                           name="vestrak-copy")
        self.addCleanup(self.app.stop)
        self.assertTrue(wait_for(lambda: self.weston.app_ids(), 20), "no window; stderr:\n" + self.app.stderr())
        self.assertEqual(self.weston.app_ids(), [("Responda", "vestrak")])


if __name__ == "__main__":
    unittest.main()
