"""A hard limit of 200 descriptors (prlimit) and 400 connections held open: the connection cap
follows the limit, so the held ones make room and a browser request is answered from the
settings file, never with a settings file blamed for the missing descriptors."""
import shutil
import socket
import unittest

from vestrak_harness import PORT, Vestrak, raw_request, split_answer

HELD = 400


@unittest.skipUnless(shutil.which("prlimit"), "needs prlimit")
class DescriptorLimit(unittest.TestCase):
    def test_a_request_is_answered_while_more_connections_are_held_than_descriptors_allowed(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost=pacs\nport=8080\nnode=\n")
            v.start(prefix=["prlimit", "--nofile=200", "--"])
            held = []
            try:
                for _ in range(HELD):
                    try:
                        s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
                    except OSError:
                        break
                    s.sendall(b"GET /?studyUID=1 HTTP/1.1\r\nHost:")  # never finished
                    held.append(s)
                self.assertEqual(len(held), HELD)
                for attempt in range(3):
                    answer = raw_request(b"GET /?studyUID=3 HTTP/1.1\r\n\r\n", timeout=10)
                    self.assertNotIn(b"Unable to write", answer)
                    self.assertEqual(split_answer(answer)[2], b'var horos={host: "pacs", port:"8080"};')
            finally:
                for s in held:
                    s.close()
            self.assertIsNone(v.proc.poll(), "vestrak ended")
            # The viewer "pacs" is a name no server here knows: where the lookup fails at once (a
            # network of loopback alone) its outcome is reported, as it must be. Nothing else may be:
            # no settings file, no descriptor shortage.
            self.assertEqual([l for l in v.error_lines() if not l.endswith("Host not found.")], [])


if __name__ == "__main__":
    unittest.main()
