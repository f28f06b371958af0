"""Only a DICOM UID reaches the viewer: the real binary against the viewer stand-in."""
import time
import unittest
import urllib.parse

from vestrak_harness import get, split_answer, start_with_viewer

UID = "1.2.840.113619.2.55.3.604688119"
SIXTY_FOUR = "1.2.840.10008.5.1.4.1.1.2.1234567890.1234567890.1234567890.12345"
ERR1 = b'var horos={error:"ERR-1"};'


def query(uid):
    return "/?studyUID=" + urllib.parse.quote(uid, safe="")


class StudyUidRule(unittest.TestCase):
    def setUp(self):
        self.horos, self.v, self.host_body = start_with_viewer(self, node="PACS_NODE")

    def wait_lines(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.v.error_lines()) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.v.error_lines()

    def test_valid_uids_reach_the_viewer_unchanged(self):
        for uid in ("1", "1.2", UID, "1.02.3", SIXTY_FOUR):
            with self.subTest(uid=uid):
                self.horos.calls.clear()
                self.assertEqual(split_answer(get(query(uid)))[2], self.host_body)
                calls = self.horos.wait_calls(1)
                self.assertEqual([c.method for c in calls], ["findObject"])
                self.assertEqual(calls[0].members["request"], "(studyInstanceUID='%s')" % uid)
        self.assertEqual(self.v.error_lines(), [])

    def test_other_values_reach_nobody_and_give_one_error_line(self):
        # (the UID the page sends, what the error line shows of it)
        rows = [
            ("*", "*"),
            ("?", "?"),
            ("1.2\\3.4", "1.2\\\\3.4"),
            ("1.2 3.4", "1.2 3.4"),
            (" ", " "),
            ("1.2.abc", "1.2.abc"),
            (".1.2", ".1.2"),
            ("1.2.", "1.2."),
            ("1..2", "1..2"),
            (SIXTY_FOUR + "6", SIXTY_FOUR + "6"),
            ("1.2\n\xe9", "1.2\\x0a\\xe9"),
            ("9" * 100, "9" * 80),
        ]
        for number, (sent, shown) in enumerate(rows, start=1):
            with self.subTest(uid=sent):
                target = "/?studyUID=" + urllib.parse.quote(sent.encode("latin-1"), safe="")
                # The browser's answer is unchanged: the host answer for any non-empty value.
                self.assertEqual(split_answer(get(target))[2], self.host_body)
                lines = self.wait_lines(number)
                self.assertEqual(lines[number - 1:], ["Vestrak: Not a study UID: " + shown])
        time.sleep(0.5)
        self.assertEqual(self.horos.calls, [], "nothing reaches the viewer")
        self.assertEqual(len(self.v.error_lines()), len(rows), "one line each")

    def test_an_empty_uid_alone_is_err1_and_starts_nothing(self):
        self.assertEqual(split_answer(get(query("")))[2], ERR1)
        self.assertEqual(split_answer(get("/favicon.ico"))[2], ERR1)
        time.sleep(0.5)
        self.assertEqual(self.horos.calls, [])
        self.assertEqual(self.v.error_lines(), [])

    def test_a_request_without_uid_right_after_one_with_sends_nothing(self):
        # The run reads the UID 10 ms after the first answer; the second request has emptied it
        # by then. An attempt whose two answers took longer than that proves nothing and is
        # repeated (its study may then be opened, which is right).
        for attempt in range(10):
            self.horos.calls.clear()
            lines_before = len(self.v.error_lines())
            start = time.monotonic()
            first = split_answer(get(query(UID)))[2]
            second = split_answer(get("/favicon.ico"))[2]
            elapsed = time.monotonic() - start
            self.assertEqual((first, second), (self.host_body, ERR1))
            if elapsed > 0.008:
                self.horos.wait_calls(1, timeout=1)
                time.sleep(0.2)
                continue
            lines = self.wait_lines(lines_before + 1)
            time.sleep(0.5)
            self.assertEqual(self.horos.calls, [], "the run must not send the empty UID")
            self.assertEqual(lines[lines_before:], ["Vestrak: Not a study UID: "])
            return
        self.fail("no attempt sent both requests within 8 ms")


if __name__ == "__main__":
    unittest.main()
