"""The host in the browser answer, end to end: the settings file's bytes as the page reads them,
written in pure ASCII so no page encoding can change how the statement reads. The cases one by
one are in tests/app/test_js_string.cpp."""
import unittest

from vestrak_harness import Vestrak, get, split_answer


class HostEscaping(unittest.TestCase):
    def test_host_reaches_the_page_character_for_character_in_ascii(self):
        with Vestrak() as v:
            # UTF-8 (one character above U+FFFF), a byte that is no UTF-8, a Shift_JIS lead byte
            # before the quote (it would swallow an escaping backslash), and the backslash.
            host = "b\u00fccher\U0001F600".encode("utf-8") + b'h\xe9st\x81"\\'
            v.write_ini("[horos]\nhost=" + host.decode("latin-1") + "\nport=80\n")
            v.start()
            body = split_answer(get("/?studyUID=1.2"))[2]
            self.assertEqual(
                body, b'var horos={host: "b\\u00fccher\\ud83d\\ude00h\\u00e9st\\u0081\\"\\\\", port:"80"};')
            self.assertTrue(all(0x20 <= b < 0x7f for b in body))


if __name__ == "__main__":
    unittest.main()
