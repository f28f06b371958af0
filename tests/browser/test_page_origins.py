"""The site's list of page origins from an HTTPS worklist, in real Chromium and Firefox ESR
against the real Vestrak binary.

The test serves the pages over HTTPS with a CA it makes and trusts in each browser's private NSS
database, under two host names mapped to loopback: ris.example.test (listed) and
other.example.test. One browser start walks through a whole table; each page reports what it
showed to the test's server. A last row per browser puts the page on a public address, where
the browsers gate requests to the local machine, with the administrator's policy that allows
the worklist.
"""

import json
import os
import pathlib
import tempfile
import time
import unittest

from browser_helpers import (
    LISTED_HOST,
    UNLISTED_HOST,
    HorosStandIn,
    HttpsWorklistSite,
    TestCertificates,
    VestrakProcess,
    browser_versions,
    start_chromium,
    start_firefox,
    write_settings,
)

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
UID = "1.2.826.0.1.3680043.2.1125.1.1"
NO_HEADER_LINE = ('Vestrak: Origin not allowed: (none): the page sent neither Origin nor Referer; '
                  'add referrerpolicy="origin" to its script tag')


def shipped_policy(name, example_value, value):
    """The example policy file the package installs, its worklist replaced by the test's."""
    text = (EXAMPLES / name).read_text("utf-8")
    if text.count('"%s"' % example_value) != 1:
        raise AssertionError(f"{name} no longer names {example_value}")
    return json.loads(text.replace('"%s"' % example_value, '"%s"' % value))


class PageOriginsInBrowsers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        print("browsers:", browser_versions())
        cls._tmp = tempfile.TemporaryDirectory(prefix="vestrak-https-")
        cls.addClassCleanup(cls._tmp.cleanup)
        cls.certificates = TestCertificates(cls._tmp.name, [LISTED_HOST, UNLISTED_HOST])
        cls.site = HttpsWorklistSite(cls.certificates, (EXAMPLES / "worklist.html").read_text("utf-8"))
        cls.addClassCleanup(cls.site.close)
        cls.horos = HorosStandIn()
        cls.addClassCleanup(cls.horos.close)
        cls.configured = {"host": "127.0.0.1", "port": str(cls.horos.port)}
        cls.answer = 'var horos={host: "127.0.0.1", port:"%d"};' % cls.horos.port
        cls.listed = cls.site.origin(LISTED_HOST)

    def setUp(self):
        self.vestrak = VestrakProcess(os.environ["VESTRAK_BIN"], self.configured)
        self.addCleanup(self.vestrak.close)
        self.folder = tempfile.mkdtemp(dir=self._tmp.name)

    def start(self, launch, **options):
        self.site.new_browser()
        browser = launch(self.folder, self.certificates, self.site.url("start.html"), **options)
        self.addCleanup(browser.close)
        return browser

    def error_lines(self):
        return [line for line in self.vestrak.output().splitlines()
                if line.startswith("Vestrak: Origin not allowed")]

    def finds(self, count=0):
        """The study UIDs Horos was asked to find, once there are count of them (or 10 s)."""
        deadline = time.monotonic() + 10
        while True:
            found = [params.get("request", "").removeprefix("(studyInstanceUID='").removesuffix("')")
                     for name, params in list(self.horos.calls) if name == "findObject"]
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def visit(self, browser, url, timeout=60):
        try:
            return self.site.visit(url, timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{browser.name} said:\n{browser.output()}") from None

    def run_table(self, browser):
        # (name, origins=, page, host, state the page reports, text it holds, error line or None,
        #  whether Horos hears the study)
        rows = [
            ("no list: served", None, "worklist.html", LISTED_HOST, "ok", UID, None, True),
            ("listed, shipped example: the study opens", self.listed, "worklist.html", LISTED_HOST,
             "ok", UID, None, True),
            ("listed, browser default referrer policy: 403", self.listed, "worklist-default-policy.html",
             LISTED_HOST, "unreachable", "not in Vestrak's list", NO_HEADER_LINE, False),
            ("unlisted origin: 403", self.listed, "worklist.html", UNLISTED_HOST, "unreachable",
             "not in Vestrak's list", "Vestrak: Origin not allowed: " + self.site.origin(UNLISTED_HOST),
             False),
            ("fetch() from a listed origin reads horos", self.listed, "fetch.html", LISTED_HOST, "read",
             self.answer, None, True),
        ]
        first = True
        outcomes = []
        for name, origins, page, host, state, text, line, opens in rows:
            with self.subTest(f"{browser.name}: {name}"):
                write_settings(self.vestrak.folder, self.configured, origins)
                finds_before = len(self.finds())
                lines_before = len(self.error_lines())
                url = self.site.url(page, host, open=UID)
                _, report = self.visit(browser, url, 90 if first else 60)
                first = False
                outcomes.append(f"{browser.name}: {name}: {report['state']}")
                self.assertEqual(report["state"], state, report["text"])
                self.assertIn(text, report["text"])
                if opens:
                    self.assertEqual(self.finds(finds_before + 1)[finds_before:], [UID])
                else:
                    time.sleep(0.3)
                    self.assertEqual(len(self.finds()), finds_before, "a refused page reaches nobody")
                self.assertEqual(self.error_lines()[lines_before:], [line] if line else [])
        print("\n".join(outcomes))

    def run_public_rows(self, browser):
        # The listed page, allowed by the policy, opens the study.
        write_settings(self.vestrak.folder, self.configured, self.listed)
        finds_before = len(self.finds())
        _, report = self.visit(browser, self.site.url("worklist.html", open=UID), 90)
        print(f"{browser.name}: public page with the administrator policy: {report['state']}")
        self.assertEqual(report["state"], "ok", report["text"])
        self.assertEqual(self.finds(finds_before + 1)[finds_before:], [UID])
        # The same address under a name the policy does not allow: the browser stops the request
        # itself (Vestrak, with no list now, would serve anyone), so the policy is what let the
        # listed page through.
        write_settings(self.vestrak.folder, self.configured)
        finds_before = len(self.finds())
        _, report = self.visit(browser, self.site.url("worklist.html", UNLISTED_HOST, open=UID))
        print(f"{browser.name}: public page the policy does not name: {report['state']}")
        self.assertEqual(report["state"], "unreachable", report["text"])
        self.assertIn("local network access", report["text"])
        time.sleep(0.3)
        self.assertEqual(len(self.finds()), finds_before)
        self.assertEqual(self.error_lines(), [])

    def test_chromium_table(self):
        self.run_table(self.start(start_chromium))

    def test_firefox_table(self):
        self.run_table(self.start(start_firefox))

    def test_chromium_public_page_with_the_administrator_policy(self):
        # The page's address counts as public; the policy allows it to reach the local machine.
        browser = self.start(
            start_chromium,
            extra_args=[f"--ip-address-space-overrides=127.0.0.1:{self.site.port}=public"],
            policy=shipped_policy("chromium-local-network-access.json", "https://ris.example.org:8443",
                                  self.listed))
        self.run_public_rows(browser)

    def test_firefox_public_page_with_the_administrator_policy(self):
        browser = self.start(
            start_firefox,
            prefs={"network.lna.address_space.public.override": f"127.0.0.1:{self.site.port}"},
            policies=shipped_policy("firefox-policies.json", "ris.example.org", LISTED_HOST))
        self.run_public_rows(browser)


if __name__ == "__main__":
    unittest.main()
