"""The real binary on a StatusNotifierItem tray (as KDE Plasma and GNOME with the AppIndicator
extension offer): a private session bus with a watcher stand-in, Xvfb without any XEmbed tray.
The test plays the tray host: it reads the item and its menu over D-Bus, chooses menu entries
and clicks the icon; the windows that open are seen with xdotool."""

import time
import unittest

from sni import StatusNotifierTray
from xdesk import BINARY, Desktop, Vestrak, wait_for

SETTINGS_TITLE = "Configurar acceso a OsiriX/Horos"


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class StatusNotifierItemTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(tray=False)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.tray = StatusNotifierTray()
        self.addCleanup(self.tray.close)
        self.app = Vestrak(self.desktop, session_bus=self.tray.address)
        self.addCleanup(self.app.stop)
        self.item = self.tray.wait_item()
        self.assertIsNotNone(self.item, "no item registered; stderr:\n" + self.app.stderr())

    def windows(self, title=None):
        return [w for w in self.desktop.windows("vestrak") if title is None or w.name == title]

    def wait_window(self, title, timeout=10):
        window = wait_for(lambda: (self.windows(title) or [None])[0], timeout)
        self.assertIsNotNone(window, "no window %r; windows: %r" % (title, self.windows()))
        return window

    def test_item_shows_title_tooltip_icon_and_the_menu(self):
        props = self.item.properties()
        self.assertEqual(props["Title"], "Vestrak")
        self.assertEqual(props["Status"], "Active")
        # (icon name, icon pixmaps, title, text)
        self.assertEqual(str(props["ToolTip"][2]), "Polmar OsiriX/Horos for Linux")
        pixmaps = {(int(w), int(h)): bytes(data) for w, h, data in props["IconPixmap"]}
        self.assertIn((48, 48), pixmaps)
        self.assertEqual(len(pixmaps[(48, 48)]), 48 * 48 * 4)  # ARGB32
        self.assertTrue(any(pixmaps[(48, 48)]), "the icon is blank")

        layout = [(label, kind) for _, label, kind in self.item.menu_layout()]
        self.assertEqual(layout, [("Procesos", "standard"), ("Configurar...", "standard"), ("", "separator"),
                                  ("Cerrar", "standard")])
        # Nothing is shown by the icon alone.
        self.assertEqual(self.windows(), [])

    def test_configurar_from_the_menu_opens_the_settings_dialog(self):
        entries = {label: entry_id for entry_id, label, _ in self.item.menu_layout()}
        self.item.click_menu_entry(entries["Configurar..."])
        dialog = self.wait_window(SETTINGS_TITLE)
        self.desktop.focus(dialog)
        self.desktop.key("Escape")
        self.assertTrue(wait_for(lambda: not self.windows(SETTINGS_TITLE), 10), "the dialog did not close")
        self.assertTrue(self.app.running())

    def test_one_click_does_nothing_and_two_quick_clicks_open_actividad(self):
        self.item.activate()
        time.sleep(1.5)  # well past the double-click interval
        self.assertEqual(self.windows(), [])
        self.item.activate(times=2)
        self.wait_window("Actividad")
        self.assertEqual(len(self.windows("Actividad")), 1)
        self.assertEqual(self.app.stderr(), "")


if __name__ == "__main__":
    unittest.main()
