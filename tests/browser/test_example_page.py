"""The example worklist page in headless Chromium against the real Vestrak binary.

The page is served from loopback by a Python HTTP server and loads Vestrak's answer from
http://127.0.0.1:3000 with a script tag; the test reads what the page shows from the DOM that
Chromium dumps once the page has settled.
"""

import os
import pathlib
import unittest

from browser_helpers import (
    HorosStandIn,
    PageServer,
    VestrakProcess,
    port_is_open,
    read_status,
    run_page,
    write_settings,
)

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
UID = "1.2.826.0.1.3680043.2.1125.1.1"


class ExamplePageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = PageServer(EXAMPLES)
        cls.addClassCleanup(cls.pages.close)

    def show(self, open_uid):
        dom = run_page(self.pages.url("worklist.html", open=open_uid))
        return read_status(dom)

    def test_page_shows_each_answer(self):
        horos = HorosStandIn()
        self.addCleanup(horos.close)
        configured = {"host": "127.0.0.1", "port": str(horos.port)}
        vestrak = VestrakProcess(os.environ["VESTRAK_BIN"], configured)
        self.addCleanup(vestrak.close)

        # (settings, study UID the page asks for, state, texts the status must hold)
        cases = [
            ("host configured", configured, UID, "ok",
             [f"127.0.0.1:{horos.port}", UID]),
            ("no host", {"host": "", "port": "8080"}, UID, "err0",
             ["ERR-0", "no Horos host configured"]),
            ("no study UID", configured, "", "err1", ["ERR-1", "no study UID"]),
        ]
        for name, settings, uid, state, texts in cases:
            with self.subTest(name):
                # A hand edit of the settings file takes effect at the next request.
                write_settings(vestrak.folder, settings)
                shown_state, text = self.show(uid)
                self.assertEqual(shown_state, state, text)
                for fragment in texts:
                    self.assertIn(fragment, text)

    def test_page_reports_vestrak_not_running(self):
        self.assertFalse(port_is_open(3000), "something else listens on port 3000")
        state, text = self.show(UID)
        self.assertEqual(state, "unreachable", text)
        self.assertIn("could not be reached at http://127.0.0.1:3000/", text)
        self.assertIn("not running", text)


if __name__ == "__main__":
    unittest.main()
