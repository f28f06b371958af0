"""Opening studies: the real binary against the Horos-shaped stand-in, with misbehaving replies
scripted where a test needs them (see also test_horos_outcomes.py, one row per Horos outcome)."""
import signal
import time
import unittest
import urllib.parse

from horos_standin import HorosStandIn, Reply
from vestrak_harness import Vestrak, get, split_answer, start_with_viewer

UID = "1.2.840.113619.2.55.3.604688119"


def find_members(uid):
    return {"request": "(studyInstanceUID='%s')" % uid, "table": "Study", "execute": "Open"}


class OpenStudyBase(unittest.TestCase):
    def setUp(self):
        self.horos = HorosStandIn()
        self.v = Vestrak()
        self.v.write_ini("[horos]\nhost=127.0.0.1\nport=%d\nnode=PACS_NODE\n" % self.horos.port)
        self.v.start()

    def tearDown(self):
        try:
            self.assertIsNone(self.v.proc.poll(), "the program keeps running")
            self.assertEqual(self.v.stop(), 0)
        finally:
            self.v.close()
            self.horos.close()

    def request(self, uid):
        body = split_answer(get("/?studyUID=" + urllib.parse.quote(uid, safe="")))[2]
        self.assertEqual(body, ('var horos={host: "127.0.0.1", port:"%d"};' % self.horos.port).encode())

    def calls_after(self, count, quiet=6.0):
        """Waits for count calls, then checks that nothing more arrives for a while."""
        calls = self.horos.wait_calls(count, timeout=25)
        self.assertEqual(len(calls), count, calls)
        time.sleep(quiet)
        self.assertEqual(len(self.horos.calls), count, self.horos.calls)
        return calls


class OpenStudy(OpenStudyBase):
    def test_study_present_is_one_call(self):
        for elements in (None, "before", "after"):
            with self.subTest(elements=elements):
                self.horos.calls.clear()
                self.horos.set("findObject", Reply("0", elements=elements))
                self.request(UID)
                calls = self.calls_after(1)
                self.assertEqual((calls[0].method, calls[0].members), ("findObject", find_members(UID)))
                self.assertEqual(self.v.error_lines(), [])

    def test_request_bytes_on_the_wire(self):
        self.request(UID)
        raw = self.horos.wait_calls(1)[0].raw
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertEqual(head.split(b"\r\n"), [
            b"POST / HTTP/1.0",
            b"Connection: Keep-Alive",
            b"Content-Type: text/xml",
            b"Content-Length: %d" % (527 + len(UID)),
            b"Host: 127.0.0.1:%d" % self.horos.port,
            b"Accept: */*",
            b"User-Agent: Mozilla/3.0 (compatible; Indy Library)",
        ])
        self.assertEqual(len(body), 527 + len(UID))
        self.assertTrue(body.startswith(b'<?xml version="1.0"?>\r\n\r\n<methodCall>\r\n\r\n'))
        self.assertTrue(body.endswith(b"</methodCall>\r\n\r\n"))

    def test_absent_study_is_retrieved_polled_and_displayed(self):
        # Horos lacks it, the node has it, and it arrives 6 s after the retrieve.
        self.horos.studies, self.horos.nodes = set(), {"PACS_NODE": None}
        self.request(UID)
        calls = self.calls_after(5)
        self.assertEqual([c.method for c in calls],
                         ["findObject", "retrieve", "findObject", "findObject", "DisplayStudy"])
        self.assertEqual(calls[1].members, {"serverName": "PACS_NODE", "filterKey": "StudyInstanceUID",
                                            "filterValue": UID})
        self.assertEqual(calls[2].members, find_members(UID))
        self.assertEqual(calls[4].members, {"StudyInstanceUID": UID})
        for earlier, later in ((calls[1], calls[2]), (calls[2], calls[3])):
            self.assertAlmostEqual(later.time - earlier.time, 5.0, delta=1.0)
        self.assertEqual(self.v.error_lines(), [])

    def test_refused_retrieval_ends_the_run(self):
        self.horos.set("findObject", Reply("-1"))
        self.horos.set("retrieve", Reply("-2"))
        self.request(UID)
        self.assertEqual([c.method for c in self.calls_after(2)], ["findObject", "retrieve"])
        # No box: the line alone (headless) says why the study never comes.
        self.assertEqual(self.v.error_lines(), [
            'Vestrak: Horos cannot retrieve study %s: it has no DICOM node "PACS_NODE" (the name must match '
            "the node's description in Horos exactly, letter case included)" % UID])

    def test_errors_go_to_one_error_line_each(self):
        cases = (
            (Reply(fault=(4, "bad request")), "Vestrak: Item is not a struct type."),
            (Reply("0", as_int=True), "Vestrak: Item is not a string type."),
            (Reply(raw=struct_without_error()), "Vestrak: Key [error] not found."),
            (Reply(status=500), "Vestrak: HTTP/1.1 500 Internal Server Error."),
        )
        for number, (reply, line) in enumerate(cases, 1):
            with self.subTest(line=line):
                self.horos.set("findObject", reply)
                self.request(UID)
                self.horos.wait_calls(number)
                deadline = time.monotonic() + 5
                while len(self.v.error_lines()) < number and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.v.error_lines()[number - 1], line)
        time.sleep(6)
        self.assertEqual(len(self.horos.calls), len(cases), "nothing is retried or polled")

    def test_two_pending_studies_poll_only_the_newest(self):
        self.horos.set("findObject", Reply("-1"), Reply("-1"), Reply("0"))
        self.horos.set("retrieve", Reply("0"))
        self.request("1.1")
        self.horos.wait_calls(2)
        self.request("2.2")
        calls = self.calls_after(6, quiet=7)
        self.assertEqual([(c.method, c.members.get("request") or c.members.get("StudyInstanceUID")
                           or c.members.get("filterValue")) for c in calls],
                         [("findObject", "(studyInstanceUID='1.1')"), ("retrieve", "1.1"),
                          ("findObject", "(studyInstanceUID='2.2')"), ("retrieve", "2.2"),
                          ("findObject", "(studyInstanceUID='2.2')"), ("DisplayStudy", "2.2")])

    def test_failed_poll_is_repeated_at_the_next_tick(self):
        self.horos.set("findObject", Reply("-1"), Reply(close=True), Reply("0"))
        self.horos.set("retrieve", Reply("0"))
        self.request(UID)
        calls = self.calls_after(5)
        self.assertEqual([c.method for c in calls],
                         ["findObject", "retrieve", "findObject", "findObject", "DisplayStudy"])
        self.assertEqual(self.v.error_lines(),
                         ["Vestrak: Horos gave no answer and closed the connection: Connection Closed Gracefully."])

    def test_text_that_would_change_the_viewer_query_reaches_nobody(self):
        hostile = "') OR (1=1"
        self.request(hostile)
        self.assertEqual(self.calls_after(0, quiet=1.0), [])
        self.assertEqual(self.v.error_lines(), ["Vestrak: Not a study UID: ') OR (1=1"])


class SlowViewer(unittest.TestCase):
    """The viewer thinks for a long time; the program does not wait with it."""

    def setUp(self):
        self.horos, self.v, _ = start_with_viewer(self)

    def test_sigterm_ends_the_program_while_the_viewer_thinks(self):
        self.horos.set("findObject", Reply("0", delay=20))
        get("/?studyUID=" + UID)
        self.horos.wait_calls(1)
        start = time.monotonic()
        self.v.proc.send_signal(signal.SIGTERM)
        self.v.proc.wait(10)
        self.assertEqual(self.v.proc.returncode, 0)
        self.assertLess(time.monotonic() - start, 5, "the program waited for the viewer")
        self.assertEqual(self.v.error_lines(), [])

    def test_requests_meanwhile_wait_for_their_turn_in_order(self):
        later = "1.2.840.99"
        self.horos.set("findObject", Reply("-1", delay=4), Reply("0"))
        self.horos.set("retrieve", Reply("-3"))
        get("/?studyUID=" + UID)
        self.horos.wait_calls(1)
        get("/?studyUID=" + later)  # while the first find waits
        calls = self.horos.wait_calls(3, timeout=20)
        self.assertEqual([(c.method, c.members.get("filterValue") or c.members.get("request")) for c in calls],
                         [("findObject", "(studyInstanceUID='%s')" % UID), ("retrieve", UID),
                          ("findObject", "(studyInstanceUID='%s')" % later)])
        self.assertEqual(self.v.stop(), 0)


class Unreachable(unittest.TestCase):
    def test_unreachable_viewer_gives_an_error_line_and_nothing_pending(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost=127.0.0.1\nport=1\nnode=N\n")
            v.start()
            get("/?studyUID=" + UID)
            deadline = time.monotonic() + 10
            while not v.error_lines() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(v.error_lines(), ["Vestrak: Socket Error # 10061 Connection refused."])
            time.sleep(6)
            self.assertEqual(len(v.error_lines()), 1, "nothing pending, nothing retried")
            self.assertEqual(split_answer(get("/"))[2], b'var horos={error:"ERR-1"};')
            self.assertEqual(v.stop(), 0)


def struct_without_error():
    body = b"<?xml version='1.0'?><methodResponse><params><param><value><struct><member><name>x</name>" \
           b"<value>0</value></member></struct></value></param></params></methodResponse>"
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body


if __name__ == "__main__":
    unittest.main()
