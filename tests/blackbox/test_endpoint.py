"""The browser endpoint of the real binary: settings file, answer bytes, failures, hostile clients."""
import os
import signal
import socket
import threading
import time
import unittest

from vestrak_harness import PORT, Vestrak, get, port_open, raw_request, split_answer

ERR0 = b'var horos={error:"ERR-0"};'
ERR1 = b'var horos={error:"ERR-1"};'


def local_offset():
    off = time.localtime().tm_gmtoff
    sign = "+" if off >= 0 else "-"
    off = abs(off) // 60
    return "%s%02d%02d" % (sign, off // 60, off % 60)


def expected_head(body_len, offset):
    return [
        "Connection: close",
        "Content-Type: text/javascript",
        "Content-Length: %d" % body_len,
        "Cache-control: no-cache",
        "Expires: Sat, 1 Jan 2000 00:00:00 " + offset,
        "Server: Vestrak",
    ]


class AnswersAndSettings(unittest.TestCase):
    def test_first_request_creates_settings_and_answers_err0(self):
        with Vestrak() as v:
            v.start()
            self.assertFalse(os.path.exists(v.ini), "settings are not read at start-up")
            status, headers, body = split_answer(get("/?studyUID=1.2.3"))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(headers, expected_head(26, local_offset()))
            self.assertEqual(body, ERR0)
            self.assertEqual(v.read_ini(), b"[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n")
            self.assertEqual(v.stop(), 0)

    def test_three_answers_and_hand_edits(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost=pacs.example\nport=8080\nnode=NODE\n")
            v.start()
            status, headers, body = split_answer(get("/?studyUID=1.2.840.1"))
            self.assertEqual(body, b'var horos={host: "pacs.example", port:"8080"};')
            self.assertEqual(headers[2], "Content-Length: %d" % len(body))
            # Any path, no parameter: ERR-1.
            self.assertEqual(split_answer(get("/favicon.ico"))[2], ERR1)
            self.assertEqual(split_answer(get("/?studyUID="))[2], ERR1)
            # A hand edit takes effect at the next request, and the file comes back normalised.
            v.write_ini('[HOROS]\n  HOST =  "other.host"  \nPort=0x1F90\nport=1\n')
            self.assertEqual(split_answer(get("/x?StudyUid=9"))[2], b'var horos={host: "other.host", port:"8080"};')
            self.assertEqual(v.read_ini(), b"[HOROS]\r\nHOST=other.host\r\nPort=8080\r\nport=1\r\nnode=\r\n")

    def test_post_and_head_are_answered_like_get(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost=h\nport=70000\nnode=\n")
            v.start()
            post = raw_request(b"POST /?studyUID=5 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=b")
            self.assertEqual(split_answer(post)[2], b'var horos={host: "h", port:"4464"};')
            status, headers, body = split_answer(get("/?studyUID=5", method="HEAD"))
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertIn("Content-Length: 35", headers)
            self.assertEqual(body, b"")

    def test_expires_carries_the_local_offset(self):
        for tz, offset in (("UTC", "+0000"), ("XXX-1", "+0100"), ("XXX+5:30", "-0530")):
            with self.subTest(tz=tz), Vestrak(env={"TZ": tz}) as v:
                v.start()
                _, headers, _ = split_answer(get("/"))
                self.assertEqual(headers, expected_head(26, offset))
                self.assertFalse(any(h.lower().startswith("date:") for h in headers))
                v.stop()

    def test_read_only_settings_file_gives_500_and_stays_unchanged(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost= h \n")
            before = v.read_ini()
            os.chmod(v.ini, 0o444)
            v.start()
            status, headers, body = split_answer(get("/?studyUID=1"))
            self.assertEqual(status, "HTTP/1.1 500 Internal Server Error")
            self.assertIn("Content-Type: text/html", headers)
            self.assertFalse(any(h.startswith(("Cache-control", "Expires")) for h in headers))
            self.assertEqual(body, ("Unable to write to " + os.path.realpath(v.ini)).encode())
            self.assertEqual(v.read_ini(), before)
            self.assertTrue(v.proc.poll() is None)

    def test_concurrent_requests_keep_the_settings_file_whole(self):
        with Vestrak() as v:
            v.write_ini("[horos]\nhost=pacs\nport=8080\nnode=N\n")
            v.start()
            expected = b"[horos]\r\nhost=pacs\r\nport=8080\r\nnode=N\r\n"
            bad = []

            def client(i):
                for j in range(20):
                    body = split_answer(get("/?studyUID=%d.%d" % (i, j)))[2]
                    if body != b'var horos={host: "pacs", port:"8080"};':
                        bad.append(body)

            threads = [threading.Thread(target=client, args=(i,)) for i in range(64)]
            for t in threads:
                t.start()
            for _ in range(50):
                self.assertEqual(v.read_ini(), expected)
            for t in threads:
                t.join()
            self.assertEqual(bad, [])
            self.assertEqual(v.read_ini(), expected)


class StartAndEnd(unittest.TestCase):
    def test_port_taken_ends_at_once_with_exit_code_0(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen(1)
        try:
            with Vestrak() as v:
                v.start(wait_port=False)
                self.assertEqual(v.proc.wait(10), 0)
                self.assertEqual(v.error_lines(), [])
                self.assertFalse(os.path.exists(v.ini))
        finally:
            blocker.close()

    def test_signals_end_the_program_normally(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Vestrak() as v:
                v.start()
                self.assertEqual(v.stop(sig), 0)
                self.assertFalse(port_open())


class HostileClients(unittest.TestCase):
    def setUp(self):
        self.v = Vestrak()
        self.v.write_ini("[horos]\nhost=pacs\nport=8080\nnode=\n")
        self.v.start()

    def tearDown(self):
        try:
            self.assertIsNone(self.v.proc.poll(), "vestrak must survive hostile clients")
            self.assertEqual(split_answer(get("/?studyUID=1"))[2], b'var horos={host: "pacs", port:"8080"};')
        finally:
            self.v.close()

    def test_unknown_method_and_garbage_are_closed_without_answer(self):
        for data in (b"DELETE /?studyUID=1 HTTP/1.1\r\n\r\n", b"NOBLANKS\r\n\r\n", b"\x00\xff\r\n\r\n"):
            with self.subTest(data=data):
                self.assertEqual(raw_request(data), b"")

    def test_oversized_head_is_closed(self):
        big = b"GET /?studyUID=1 HTTP/1.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n"
        self.assertEqual(raw_request(big), b"")

    def test_oversized_body_is_closed(self):
        head = b"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"
        try:
            answer = raw_request(head + b"x" * 70000)
        except (BrokenPipeError, ConnectionResetError):
            answer = b""
        self.assertEqual(answer, b"")

    def test_a_client_that_never_finishes_does_not_block_others(self):
        slow = socket.create_connection(("127.0.0.1", PORT))
        slow.sendall(b"GET /?studyUID=1 HTTP/1.1\r\nHost:")
        try:
            start = time.monotonic()
            self.assertEqual(split_answer(get("/?studyUID=2"))[2], b'var horos={host: "pacs", port:"8080"};')
            self.assertLess(time.monotonic() - start, 2)
            slow.settimeout(15)
            self.assertEqual(slow.recv(100), b"", "an idle client is dropped after its time-out")
        finally:
            slow.close()

    def test_flood_of_idle_connections(self):
        flood = []
        try:
            for _ in range(300):
                try:
                    flood.append(socket.create_connection(("127.0.0.1", PORT), timeout=2))
                except OSError:
                    break
            # Served at the latest when the idle ones time out.
            answer = raw_request(b"GET /?studyUID=3 HTTP/1.1\r\n\r\n", timeout=20)
            self.assertEqual(split_answer(answer)[2], b'var horos={host: "pacs", port:"8080"};')
        finally:
            for s in flood:
                s.close()


if __name__ == "__main__":
    unittest.main()
