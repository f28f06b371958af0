"""Errors on a real desktop: a failed run shows the error box, and while that box is open every
further failure writes its standard error line only, so boxes never pile up however fast a page
makes runs fail."""

import os
import unittest

from xdesk import BINARY, Desktop, Vestrak, wait_for

LINE = "Vestrak: Socket Error # 10061 Connection refused."


@unittest.skipUnless(BINARY, "VESTRAK_BIN is not set")
class ErrorBoxTest(unittest.TestCase):
    def test_viewer_down_and_50_requests_give_one_box_and_50_lines(self):
        desktop = Desktop(tray=False)
        self.addCleanup(desktop.close)
        app = Vestrak(desktop)
        self.addCleanup(app.stop)
        # Nothing listens on port 1 in the program's own network namespace.
        with open(os.path.join(app.folder, "Vestrak.ini"), "wb") as f:
            f.write(b"[horos]\r\nhost=127.0.0.1\r\nport=1\r\nnode=N\r\n")
        self.assertTrue(wait_for(lambda: app.get("/")[0] == "HTTP/1.1 200 OK", 20), app.stderr())

        def lines():
            return [l for l in app.stderr().splitlines() if l.startswith("Vestrak: ") and "display" not in l]

        for n in range(1, 51):
            self.assertEqual(app.get("/?studyUID=1.2.%d" % n)[0], "HTTP/1.1 200 OK")
            # Each run fails before the next request: one run, one failure, one line.
            self.assertTrue(wait_for(lambda: len(lines()) >= n, 10), "run %d: %r" % (n, lines()))
        boxes = [w for w in desktop.windows("vestrak") if w.name == "Vestrak"]
        self.assertEqual(len(boxes), 1, boxes)
        self.assertEqual(lines(), [LINE] * 50)
        self.assertTrue(app.running())


if __name__ == "__main__":
    unittest.main()
