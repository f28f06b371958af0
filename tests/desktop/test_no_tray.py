"""The real binary on a desktop without any tray (as GNOME without the AppIndicator extension):
Xvfb with no XEmbed tray and no StatusNotifierItem watcher. The menu entry's actions start the
program with --activity, --settings or --quit; such a start hands its command to the running
instance, or, with none running, starts the program and carries the command out itself."""

import os
import time
import unittest

from xdesk import BINARY, Desktop, Vestrak, wait_for

SETTINGS_TITLE = "Configurar acceso a OsiriX/Horos"


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class NoTrayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(tray=False)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def start(self, *args):
        app = Vestrak(self.desktop, args=args)
        self.addCleanup(app.stop)
        return app

    def windows(self, title=None):
        return [w for w in self.desktop.windows("vestrak") if title is None or w.name == title]

    def wait_window(self, title, timeout=15):
        window = wait_for(lambda: (self.windows(title) or [None])[0], timeout)
        self.assertIsNotNone(window, "no window %r; windows: %r" % (title, self.windows()))
        return window

    def wait_gone(self, title):
        self.assertTrue(wait_for(lambda: not self.windows(title), 10), "%r is still shown" % title)

    def wait_ready(self, app):
        # The notice socket exists once the first instance holds the guard; from then on a
        # second start's notice waits there for the running instance.
        folder = os.path.join(app.env["XDG_RUNTIME_DIR"], "vestrak")
        ready = wait_for(lambda: os.path.isdir(folder) and any(n.endswith(".sock") for n in os.listdir(folder)), 20)
        self.assertTrue(ready, "the first instance did not come up; stderr:\n" + app.stderr())

    def second_start(self, app, option):
        """A second start, with an option or without (None): ends at once with exit code 0 and
        says nothing."""
        code, output = app.second_start(*([option] if option else []))
        self.assertEqual((code, output), (0, ""), "the second start %s" % option)

    def test_second_starts_run_the_menu_commands_in_the_running_instance(self):
        app = self.start()
        self.wait_ready(app)
        self.second_start(app, None)
        time.sleep(1.0)
        self.assertEqual(self.windows(), [], "a plain second start must have no visible effect")

        self.second_start(app, "--settings")
        dialog = self.wait_window(SETTINGS_TITLE)
        self.desktop.focus(dialog)
        self.desktop.key("Escape")
        self.wait_gone(SETTINGS_TITLE)

        self.second_start(app, "--activity")
        activity = self.wait_window("Actividad")
        # Again while it is shown: the same window, no second one.
        self.second_start(app, "--activity")
        time.sleep(1.0)
        self.assertEqual([w.id for w in self.windows("Actividad")], [activity.id])

        # "Cerrar": No (the default, Enter) keeps it running; Yes ends it with exit code 0.
        self.second_start(app, "--quit")
        question = self.wait_window("Responda")
        self.desktop.focus(question)
        self.desktop.key("Return")
        self.wait_gone("Responda")
        time.sleep(0.5)
        self.assertTrue(app.running(), "No ended the program; stderr:\n" + app.stderr())

        self.second_start(app, "--quit")
        question = self.wait_window("Responda")
        self.desktop.focus(question)
        self.desktop.key("shift+Tab", "Return")  # from No back to Yes
        self.assertEqual(app.process.wait(20), 0, app.stderr())
        self.assertEqual(app.stderr(), "")

    def test_a_first_start_with_an_option_carries_it_out(self):
        for option, title in (("--activity", "Actividad"), ("--settings", SETTINGS_TITLE),
                              ("--quit", "Responda")):
            with self.subTest(option):
                app = self.start(option)
                self.wait_window(title)
                self.assertTrue(app.running())
                app.stop()
                self.wait_gone(title)


if __name__ == "__main__":
    unittest.main()
