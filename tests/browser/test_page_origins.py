"""The site's list of page origins in headless Chromium against the real Vestrak binary.

The same example page is served from two loopback ports; only the first is listed in
[browser] origins=. Chromium loads Vestrak's answer with a script tag, which sends no Origin
header but a Referer naming the page's origin. From the listed page the study opens; from the
other the script load fails (403) and Horos hears nothing.
"""

import os
import pathlib
import unittest

from browser_helpers import HorosStandIn, PageServer, VestrakProcess, read_status, run_page

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
UID = "1.2.826.0.1.3680043.2.1125.1.1"


class PageOriginsTest(unittest.TestCase):
    def test_listed_page_opens_the_study_and_another_page_fails_to_load_the_script(self):
        listed = PageServer(EXAMPLES)
        self.addCleanup(listed.close)
        unlisted = PageServer(EXAMPLES)
        self.addCleanup(unlisted.close)
        horos = HorosStandIn()
        self.addCleanup(horos.close)
        vestrak = VestrakProcess(os.environ["VESTRAK_BIN"], {"host": "127.0.0.1", "port": str(horos.port)},
                                 origins=listed.origin)
        self.addCleanup(vestrak.close)

        state, text = read_status(run_page(listed.url("worklist.html", open=UID)))
        self.assertEqual(state, "ok", text)
        self.assertIn(UID, text)
        calls = horos.wait_calls(1)
        self.assertEqual([(name, params.get("request")) for name, params in calls],
                         [("findObject", "(studyInstanceUID='%s')" % UID)])

        state, text = read_status(run_page(unlisted.url("worklist.html", open=UID)))
        self.assertEqual(state, "unreachable", text)
        self.assertEqual(len(horos.calls), 1, "the unlisted page reaches nobody")
        self.assertIn("Vestrak: Origin not allowed: " + unlisted.origin, vestrak.output().splitlines())


if __name__ == "__main__":
    unittest.main()
