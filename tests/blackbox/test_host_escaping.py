"""The host in the browser answer is plain ASCII whatever bytes the settings hold, so no page
encoding can change how the statement reads."""
import unittest

from vestrak_harness import Vestrak, get, split_answer


class HostEscaping(unittest.TestCase):
    def test_bytes_outside_printable_ascii_are_escaped(self):
        with Vestrak() as v:
            # A Shift_JIS lead byte before the quote would swallow an escaping backslash.
            v.write_ini('[horos]\nhost=h\xe9st\x81"\\\nport=80\n')
            v.start()
            body = split_answer(get("/?studyUID=1.2"))[2]
            self.assertEqual(body, b'var horos={host: "h\\u00e9st\\u0081\\"\\\\", port:"80"};')
            self.assertTrue(all(0x20 <= b < 0x7f for b in body))
            # Ordinary host names are unchanged.
            v.write_ini("[horos]\nhost=pacs-01.example.org\nport=8080\n")
            self.assertEqual(split_answer(get("/?studyUID=1.2"))[2],
                             b'var horos={host: "pacs-01.example.org", port:"8080"};')


if __name__ == "__main__":
    unittest.main()
