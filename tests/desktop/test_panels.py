"""The real binary in real panels from Debian under Xvfb, in both start orders (the panel first,
or the program first as at a log-in where the autostart entry wins the race):

- lxqt-panel with only its "statusnotifier" plugin, a StatusNotifierItem tray on X11 with no
  XEmbed tray beside it;
- lxpanel with only its "tray" plugin, an XEmbed tray.

Each time: the icon appears in the panel with its tooltip (the embedded window's title on the
XEmbed tray), its menu has its four entries, a double-click in the panel opens "Actividad", and
the windows carry the application's class and icon. With the program first, the panel is also
restarted and the icon comes back. Screenshots go to $VESTRAK_BUILD_DIR/artifacts/desktop/."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

from panels import Lxpanel, LxqtPanel, drawn_box, grab
from sni import Item
from xdesk import BINARY, Desktop, Vestrak, wait_for

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "blackbox"))
from session_helpers import PrivateBus  # noqa: E402

ARTIFACTS = os.path.join(os.environ.get("VESTRAK_BUILD_DIR", tempfile.gettempdir()), "artifacts", "desktop")
TOOLTIP = "Polmar OsiriX/Horos for Linux"


def xprop(desktop, window, name):
    result = subprocess.run(["xprop", "-id", window.id, name], env=desktop.env(), capture_output=True, text=True,
                            timeout=20)
    return result.stdout


class PanelTest:
    """Both start orders for one panel; the subclasses say how its icon is found and used."""

    panel_first = True

    def setUp(self):
        self.desktop = Desktop(tray=False)
        self.addCleanup(self.desktop.close)
        # The login session's bus, where a StatusNotifierItem panel has its watcher.
        self.bus = PrivateBus("session")
        self.addCleanup(self.bus.close)

    def start_panel(self):
        raise NotImplementedError

    def start_vestrak(self):
        self.app = Vestrak(self.desktop, session_bus=self.bus.address)
        self.addCleanup(self.app.stop)

    def wait_ready(self):
        # The notice socket exists once the instance guard is held, just before the tray is set up.
        folder = os.path.join(self.app.env["XDG_RUNTIME_DIR"], "vestrak")
        ready = wait_for(lambda: os.path.isdir(folder) and any(n.endswith(".sock") for n in os.listdir(folder)), 20)
        self.assertTrue(ready, "the program did not come up; stderr:\n" + self.app.stderr())
        time.sleep(1.0)

    def shot(self, name):
        self.desktop.screenshot(os.path.join(ARTIFACTS, "%s-%s-%s.png" % (
            self.panel_name, "panel-first" if self.panel_first else "vestrak-first", name)))

    def windows(self, title=None):
        return [w for w in self.desktop.windows("vestrak") if title is None or w.name == title]

    def wait_window(self, title, timeout=15):
        window = wait_for(lambda: (self.windows(title) or [None])[0], timeout)
        self.assertIsNotNone(window, "no window %r; windows: %r; stderr:\n%s" % (title, self.windows(),
                                                                                  self.app.stderr()))
        return window

    def wait_gone(self, title):
        self.assertTrue(wait_for(lambda: not self.windows(title), 10), "%r is still shown" % title)

    def assert_no_icon(self):
        # Without a tray the program maps no window at all (no icon of either kind).
        self.assertEqual(self.windows(), [])

    def check_window_identity(self, window):
        """WM_CLASS names the desktop file; the window carries Vestrak's icon, not a generic one."""
        self.assertIn('WM_CLASS(STRING) = "vestrak", "Vestrak"', xprop(self.desktop, window, "WM_CLASS"))
        icons = xprop(self.desktop, window, "_NET_WM_ICON")
        for size in (16, 32, 48):
            self.assertIn("Icon (%d x %d)" % (size, size), icons)

    def test_icon_tooltip_menu_and_double_click(self):
        if self.panel_first:
            self.start_panel()
            self.start_vestrak()
        else:
            self.start_vestrak()
            self.wait_ready()
            self.assert_no_icon()
            self.start_panel()
        icon = self.wait_icon()
        self.shot("icon")
        self.check_tooltip(icon)
        self.check_menu(icon)

        self.desktop.xdotool("mousemove", str(icon[0]), str(icon[1]))
        time.sleep(0.3)
        self.desktop.xdotool("click", "--repeat", "2", "--delay", "80", "1")
        activity = self.wait_window("Actividad")
        self.check_window_identity(activity)
        self.shot("activity")

        if not self.panel_first:
            # The panel ends and comes back: so does the icon, with its tooltip.
            self.panel.stop()
            self.assertTrue(wait_for(self.icon_gone, 10), "the icon outlived its panel")
            self.panel.start()
            self.check_tooltip(self.wait_icon())
            self.shot("restarted")
        self.assertTrue(self.app.running())
        self.assertEqual(self.app.stderr(), "")


class LxqtPanelTest(PanelTest):
    panel_name = "lxqt-panel"

    def start_panel(self):
        self.panel = LxqtPanel(self.desktop, self.bus.address)
        self.addCleanup(self.panel.close)

    def panel_pixels(self):
        bar = self.panel.window()
        pixels = grab(self.desktop, bar.x, bar.y, bar.width, bar.height)
        return pixels, pixels[1][bar.width - 2]  # a corner is the panel's own colour

    def wait_icon(self):
        """The centre of the icon the panel draws for the registered item, in root coordinates."""
        items = wait_for(self.panel.items, 20)
        self.assertTrue(items, "no item registered with the panel; stderr:\n" + self.app.stderr())
        service, _, path = items[0].partition("/")
        self.item = Item(self.panel.conn, service, "/" + path)
        box = wait_for(lambda: drawn_box(*self.panel_pixels()), 10)
        self.assertIsNotNone(box, "the panel draws no icon")
        x, y, width, height = box
        self.assertLessEqual((width, height), (32, 32))
        bar = self.panel.window()
        return bar.x + x + width // 2, bar.y + y + height // 2

    def icon_gone(self):
        return self.panel.window() is None

    def check_tooltip(self, icon):
        props = self.item.properties()
        self.assertEqual(str(props["ToolTip"][2]), TOOLTIP)
        self.assertEqual(str(props["Title"]), "Vestrak")

    def check_menu(self, icon):
        self.assertEqual([(label, kind) for _, label, kind in self.item.menu_layout()],
                         [("Procesos", "standard"), ("Configurar...", "standard"), ("", "separator"),
                          ("Cerrar", "standard")])
        # A right-click in the panel opens the menu it builds from those entries.
        before = {w.id for w in self.desktop.windows("lxqt-panel")}
        self.desktop.xdotool("mousemove", str(icon[0]), str(icon[1]))
        self.desktop.xdotool("click", "3")
        menu = wait_for(lambda: [w for w in self.desktop.windows("lxqt-panel") if w.id not in before], 10)
        self.assertTrue(menu, "the panel opened no menu")
        self.assertGreater(menu[0].height, 50)
        self.shot("menu")
        self.desktop.key("Escape")
        self.assertTrue(wait_for(lambda: not [w for w in self.desktop.windows("lxqt-panel") if w.id not in before],
                                 10), "the menu stayed open")


class LxpanelTest(PanelTest):
    panel_name = "lxpanel"

    def start_panel(self):
        self.panel = Lxpanel(self.desktop)
        self.addCleanup(self.panel.close)

    def icon_window(self):
        shown = [w for w in self.windows() if w.y < 40 and w.width <= 48]
        return shown[0] if len(shown) == 1 else None

    def wait_icon(self):
        window = wait_for(self.icon_window, 20)
        self.assertIsNotNone(window, "no icon in the tray; stderr:\n" + self.app.stderr())
        bar = self.panel.window()
        # Embedded in the panel, at the top right.
        self.assertTrue(bar.x <= window.x < bar.x + bar.width, (window, bar))
        self.icon = window
        return window.x + window.width // 2, window.y + window.height // 2

    def icon_gone(self):
        return self.icon_window() is None

    def check_tooltip(self, icon):
        # Proxies to other kinds of tray show the embedded window's title as the tooltip.
        self.assertEqual(self.icon.name, TOOLTIP)
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "%s"' % TOOLTIP, xprop(self.desktop, self.icon, "_NET_WM_NAME"))

    def check_menu(self, icon):
        self.desktop.click(self.icon, 3)
        menu = wait_for(lambda: [w for w in self.windows() if w.id != self.icon.id], 10)
        self.assertTrue(menu, "the menu did not open")
        # Three entries and a separator, just below the icon.
        self.assertGreater(menu[0].height, 50)
        self.assertLess(abs(menu[0].y - (self.icon.y + self.icon.height)), 40)
        self.shot("menu")
        # The last entry is "Cerrar": it asks (No is the default answer).
        self.desktop.key("Up", "Return")
        question = self.wait_window("Responda")
        self.desktop.focus(question)
        self.desktop.key("Return")
        self.wait_gone("Responda")


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class LxqtPanelFirst(LxqtPanelTest, unittest.TestCase):
    panel_first = True


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class LxqtPanelAfterVestrak(LxqtPanelTest, unittest.TestCase):
    panel_first = False


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class LxpanelFirst(LxpanelTest, unittest.TestCase):
    panel_first = True


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class LxpanelAfterVestrak(LxpanelTest, unittest.TestCase):
    panel_first = False


if __name__ == "__main__":
    unittest.main()
