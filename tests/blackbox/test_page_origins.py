"""The site's list of page origins ([browser] origins=): the real binary against the viewer
stand-in. A refused request gets the exact 403 bytes, reaches nobody, leaves the study UID alone
and gives one error line naming the refused origin; without a list nothing changes."""
import time
import unittest

from horos_standin import HorosStandIn
from vestrak_harness import Vestrak, raw_request, split_answer

LIST = "https://pacs.example.org, https://ris.example.org:8443"
FORBIDDEN = (b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Type: text/html\r\n"
             b"Content-Length: 0\r\nServer: Vestrak\r\n\r\n")


def request(uid, origin=None, referer=None, method="GET"):
    head = "%s /?studyUID=%s HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n" % (method, uid)
    if origin is not None:
        head += "Origin: %s\r\n" % origin
    if referer is not None:
        head += "Referer: %s\r\n" % referer
    if method == "POST":
        head += "Content-Length: 0\r\n"
    return raw_request((head + "\r\n").encode("latin-1"))


class PageOrigins(unittest.TestCase):
    def setUp(self):
        self.horos = HorosStandIn()
        self.addCleanup(self.horos.close)
        self.v = Vestrak()
        self.addCleanup(self.v.close)
        self.v.start()
        self.host_body = ('var horos={host: "127.0.0.1", port:"%d"};' % self.horos.port).encode()

    def settings(self, browser_section):
        # Settings are read at every request, so a hand edit counts from the next one.
        self.v.write_ini("[horos]\nhost=127.0.0.1\nport=%d\nnode=N\n%s" % (self.horos.port, browser_section))

    def wait_lines(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.v.error_lines()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.v.error_lines()

    def assert_served(self, raw, uid, readable_by=None):
        status, headers, body = split_answer(raw)
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", self.host_body))
        # A listed Origin is named back so fetch() may read the answer; otherwise the head is
        # the one every page always had.
        cors = [h for h in headers if h.startswith(("Access-Control-", "Vary:"))]
        self.assertEqual(cors, [] if readable_by is None else
                         ["Access-Control-Allow-Origin: " + readable_by, "Vary: Origin"])
        calls = self.horos.wait_calls(len(self.horos.calls) + 1)
        self.assertEqual(calls[-1].members.get("request"), "(studyInstanceUID='%s')" % uid)

    def test_table(self):
        self.settings("[browser]\norigins=%s\n" % LIST)
        # (name, Origin, Referer, method, refused origin as the error line names it or None)
        rows = [
            ("matching Origin", "https://pacs.example.org", None, "GET", None),
            ("matching Origin with port", "https://ris.example.org:8443", None, "GET", None),
            ("matching Referer only", None, "https://pacs.example.org/worklist?patient=DOE", "GET", None),
            ("case differences", "HTTPS://PACS.Example.ORG", None, "GET", None),
            ("default port written", "https://pacs.example.org:443", None, "GET", None),
            ("other origin", "https://evil.example", None, "GET", "https://evil.example"),
            ("other Referer", None, "https://evil.example/page?patient=DOE", "GET", "https://evil.example"),
            ("Origin wins over Referer", "https://evil.example", "https://pacs.example.org/", "GET",
             "https://evil.example"),
            ("other port", "https://pacs.example.org:8443", None, "GET", "https://pacs.example.org:8443"),
            ("other scheme", "http://pacs.example.org", None, "GET", "http://pacs.example.org"),
            ("neither header", None, None, "GET",
             '(none): the page sent neither Origin nor Referer; add referrerpolicy="origin" to its script tag'),
            ("Origin null", "null", "https://pacs.example.org/", "GET", "null"),
            ("malformed Origin", "https://pacs.example.org/x", None, "GET", "https://pacs.example.org/x"),
            ("malformed Referer", None, "pacs.example.org", "GET", "pacs.example.org"),
            ("POST from another origin", "https://evil.example", None, "POST", "https://evil.example"),
            ("HEAD from another origin", "https://evil.example", None, "HEAD", "https://evil.example"),
        ]
        lines = 0
        for number, (name, origin, referer, method, refused) in enumerate(rows, start=1):
            with self.subTest(name):
                uid = "1.2.3.%d" % number
                calls_before = len(self.horos.calls)
                raw = request(uid, origin, referer, method)
                if refused is None:
                    self.assert_served(raw, uid, origin)
                    continue
                self.assertEqual(raw, FORBIDDEN)
                lines += 1
                self.assertEqual(self.wait_lines(lines)[lines - 1:], ["Vestrak: Origin not allowed: " + refused])
                time.sleep(0.3)
                self.assertEqual(len(self.horos.calls), calls_before, "a refused request reaches nobody")
        self.assertEqual(len(self.v.error_lines()), lines, "one line per refused request")
        # The program reads the key and never writes it: still there, where it was.
        self.assertTrue(self.v.read_ini().endswith(b"[browser]\r\norigins=" + LIST.encode() + b"\r\n"))

    def test_a_refused_request_leaves_the_study_uid_alone(self):
        # A refused request right after a served one: the run opens the served request's study.
        self.settings("[browser]\norigins=%s\n" % LIST)
        for attempt in range(10):
            self.horos.calls.clear()
            start = time.monotonic()
            first = request("1.2.3", "https://pacs.example.org")
            second = request("", "https://evil.example")
            elapsed = time.monotonic() - start
            self.assertEqual((split_answer(first)[2], second), (self.host_body, FORBIDDEN))
            calls = self.horos.wait_calls(1)
            self.assertEqual([c.members.get("request") for c in calls], ["(studyInstanceUID='1.2.3')"])
            if elapsed <= 0.008:
                self.assertFalse(any("Not a study UID" in line for line in self.v.error_lines()))
                return
        self.fail("no attempt sent both requests within 8 ms")

    def test_without_a_list_every_page_is_served_as_before(self):
        for name, section in (("no section", ""), ("no key", "[browser]\n"),
                              ("empty key", "[browser]\norigins=\n"), ("blank key", "[browser]\norigins=  \n")):
            with self.subTest(name):
                self.settings(section)
                before = self.v.read_ini()
                for number, (origin, referer) in enumerate(
                        ((None, None), ("https://evil.example", None), ("null", None),
                         (None, "https://evil.example/")), start=1):
                    self.assert_served(request("4.5.%d" % number, origin, referer), "4.5.%d" % number)
                self.assertEqual(self.v.read_ini(), before, "the key is never written")
        self.assertEqual(self.v.error_lines(), [])


if __name__ == "__main__":
    unittest.main()
