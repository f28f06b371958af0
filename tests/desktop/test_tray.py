"""The real binary on a private X desktop with an XEmbed tray: the tray icon, its menu, the
activity window, the settings dialog and closing through the menu.

Each test starts its own copy of the binary in a temporary folder (its settings file lives
beside it), inside a private network namespace (it binds port 3000). Screenshots of the menu
and of every window go to $VESTRAK_BUILD_DIR/artifacts/desktop/.
"""

import os
import struct
import subprocess
import tempfile
import time
import unittest

from xdesk import BINARY, SCREEN_HEIGHT, SCREEN_WIDTH, Desktop, Vestrak, wait_for

ARTIFACTS = os.path.join(os.environ.get("VESTRAK_BUILD_DIR", tempfile.gettempdir()), "artifacts", "desktop")

# Qt adds the application display name to the titles it gives the window manager while one is
# set at start-up; the title proper must be exactly the window's caption.
def titled(window, caption):
    return window.name == caption


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class TrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def setUp(self):
        self.app = Vestrak(self.desktop)
        self.addCleanup(self.app.stop)
        self.icon = wait_for(self.tray_icon, 20)
        self.assertIsNotNone(self.icon, "no tray icon appeared; stderr:\n" + self.app.stderr())

    # -- helpers --

    def windows(self):
        return self.desktop.windows("vestrak")

    def tray_icon(self):
        # The only window the program maps at start; the tray embeds it at the top right.
        shown = self.windows()
        return shown[0] if len(shown) == 1 and shown[0].y < 40 else None

    def new_windows(self, name=None):
        found = [w for w in self.windows() if w.id != self.icon.id]
        return [w for w in found if name is None or titled(w, name)]

    def wait_window(self, name, timeout=10):
        window = wait_for(lambda: (self.new_windows(name) or [None])[0], timeout)
        self.assertIsNotNone(window, "no window %r; windows: %r" % (name, self.windows()))
        return window

    def wait_gone(self, window, timeout=10):
        gone = wait_for(lambda: all(w.id != window.id for w in self.windows()), timeout)
        self.assertTrue(gone, "%r is still shown" % window)

    def open_menu(self):
        self.desktop.click(self.icon, 3)
        menu = wait_for(lambda: (self.new_windows("Vestrak") or [None])[0], 10)
        self.assertIsNotNone(menu, "the tray menu did not open")
        return menu

    def choose(self, item):
        """Opens the tray menu and runs one of its items with the keyboard."""
        menu = self.open_menu()
        keys = {"Procesos": ["Down"], "Configurar...": ["Down", "Down"], "Cerrar": ["Up"]}[item]
        self.desktop.key(*keys, "Return")
        self.wait_gone(menu)

    def shot(self, name):
        self.desktop.screenshot(os.path.join(ARTIFACTS, name + ".png"))

    # -- tests --

    def test_icon_appears_in_the_tray(self):
        self.assertLessEqual(self.icon.width, 48)
        self.assertGreaterEqual(self.icon.x, SCREEN_WIDTH - 200)
        self.shot("tray-icon")

    def test_double_click_opens_the_activity_window(self):
        self.desktop.click(self.icon, 1, repeat=2)
        window = self.wait_window("Actividad")
        self.assertEqual((window.x, window.y, window.width, window.height), (609, 414, 518, 347))
        self.shot("activity-window")
        # "Procesos" while it is open brings the same window forward; no second one appears.
        self.choose("Procesos")
        time.sleep(0.5)
        self.assertEqual([w.id for w in self.new_windows("Actividad")], [window.id])

    def test_single_click_does_nothing(self):
        self.desktop.click(self.icon, 1)
        time.sleep(1.0)
        self.assertEqual(self.new_windows(), [])

    def test_right_click_opens_the_menu(self):
        menu = self.open_menu()
        self.shot("tray-menu")
        # Four entries (one a separator) next to the icon.
        self.assertGreater(menu.height, 50)
        self.assertLess(abs(menu.y - (self.icon.y + self.icon.height)), 40)
        self.desktop.key("Escape")
        self.wait_gone(menu)
        self.assertTrue(self.app.running())

    def test_settings_dialog_and_a_second_configurar(self):
        self.choose("Configurar...")
        dialog = self.wait_window("Configurar acceso a OsiriX/Horos")
        self.assertEqual((dialog.width, dialog.height), (318, 215))
        self.assertEqual((dialog.x, dialog.y), ((SCREEN_WIDTH - 318) // 2, (SCREEN_HEIGHT - 215) // 2))
        self.shot("settings-dialog")
        # Opening the dialog loaded the settings file beside the executable and wrote it back.
        ini = os.path.join(self.app.folder, "Vestrak.ini")
        self.assertTrue(wait_for(lambda: os.path.exists(ini), 5), "no Vestrak.ini beside the binary")

        # The tray still works while the dialog is open; a second dialog cannot be opened.
        self.choose("Configurar...")
        error = self.wait_window("Vestrak")
        self.shot("settings-second-open-error")
        self.assertIn("Vestrak: The settings dialog is already open.", self.app.stderr())
        self.desktop.focus(error)
        self.desktop.key("Return")
        self.wait_gone(error)
        self.assertEqual([w.id for w in self.new_windows("Configurar acceso a OsiriX/Horos")], [dialog.id])

        self.desktop.focus(dialog)
        self.desktop.key("Escape")
        self.wait_gone(dialog)
        self.assertTrue(self.app.running())

    def test_cerrar_then_enter_keeps_running(self):
        self.choose("Cerrar")
        question = self.wait_window("Responda")
        self.shot("close-question")
        self.desktop.focus(question)
        self.desktop.key("Return")  # No is the default button
        self.wait_gone(question)
        time.sleep(1.0)
        self.assertTrue(self.app.running(), "the program ended; stderr:\n" + self.app.stderr())
        self.assertIsNotNone(self.tray_icon())

    def test_cerrar_then_yes_ends_with_exit_code_0(self):
        self.choose("Cerrar")
        question = self.wait_window("Responda")
        self.desktop.focus(question)
        self.desktop.key("shift+Tab", "Return")  # from No back to Yes
        try:
            code = self.app.process.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("the program is still running after Yes")
        self.assertEqual(code, 0, self.app.stderr())
        self.assertEqual(self.windows(), [], "the tray icon is still there")


def desktop_groups(text):
    """The groups of a desktop entry file in their order, each a dict of its keys."""
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("[") and line.endswith("]"):
            current = groups.setdefault(line[1:-1], {})
        elif "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            current[key] = value
    return groups


@unittest.skipUnless(os.environ.get("VESTRAK_BUILD_DIR"), "VESTRAK_BUILD_DIR is not set")
class DesktopEntryTest(unittest.TestCase):
    """cmake --install puts a menu entry and the icon where a freedesktop desktop finds them."""

    def test_install_places_entry_and_icons(self):
        with tempfile.TemporaryDirectory(prefix="vestrak-install-") as stage:
            prefix = "/opt/vestrak-test"
            result = subprocess.run(
                ["cmake", "--install", os.environ["VESTRAK_BUILD_DIR"], "--prefix", prefix],
                env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            root = stage + prefix
            self.assertTrue(os.access(os.path.join(root, "bin", "vestrak"), os.X_OK))

            entry_path = os.path.join(root, "share", "applications", "vestrak.desktop")
            with open(entry_path, encoding="utf-8") as f:
                groups = desktop_groups(f.read())
            self.assertEqual(next(iter(groups)), "Desktop Entry")
            entry = groups["Desktop Entry"]
            self.assertEqual(entry["Type"], "Application")
            self.assertEqual(entry["Name"], "Vestrak")
            # The final location, not the staging folder.
            executable = '"%s/bin/vestrak"' % prefix
            self.assertEqual(entry["Exec"], executable)
            self.assertEqual(entry["Icon"], "vestrak")
            # The tray menu's commands, for desktops that show no tray: in the menu's order.
            self.assertEqual(entry["Actions"], "activity;settings;quit;")
            self.assertEqual([(groups["Desktop Action " + a]["Name"], groups["Desktop Action " + a]["Exec"])
                              for a in ("activity", "settings", "quit")],
                             [("Procesos", executable + " --activity"),
                              ("Configurar...", executable + " --settings"),
                              ("Cerrar", executable + " --quit")])
            result = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

            with open(os.path.join(root, "share", "icons", "hicolor", "48x48", "apps", "vestrak.png"), "rb") as f:
                header = f.read(24)
            self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual(struct.unpack(">II", header[16:24]), (48, 48))
            with open(os.path.join(root, "share", "icons", "hicolor", "scalable", "apps", "vestrak.svg"),
                      encoding="utf-8") as f:
                self.assertIn("<svg", f.read())


if __name__ == "__main__":
    unittest.main()
