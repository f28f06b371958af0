"""What the user sees for every answer Horos gives: the real binary against the Horos-shaped
stand-in, one row per outcome, the rows side by side (each in a network namespace of its own)."""
import os
import shutil
import unittest
from concurrent.futures import ThreadPoolExecutor

from horos_rows import NODE_TEXT, ROWS, run_row


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root (network namespaces)")
class HorosOutcomes(unittest.TestCase):
    def test_each_outcome_shows_what_it_means(self):
        with ThreadPoolExecutor(max_workers=len(ROWS)) as pool:
            reports = dict(zip(ROWS, pool.map(run_row, ROWS)))
        for name, (_, _, calls, lines, opened) in ROWS.items():
            report = reports[name]
            with self.subTest(row=name):
                self.assertEqual(report["calls"], calls)
                self.assertEqual(report["lines"], [l.replace("{ini}", report["ini"]) for l in lines])
                self.assertEqual(report["opened"], opened)
                self.assertTrue(report["running"])

        # Horos closes a connection it gave no answer 10 s after it opened; the box comes then.
        self.assertAlmostEqual(reports["no answer, closed at 10 s"]["line_after"], 10, delta=1.5)
        # With the on-demand option the study comes after Horos's 20 s, without any error.
        self.assertAlmostEqual(reports["on-demand 20 s wait"]["open_after"], 20, delta=2)
        # The retrieved study comes at the second poll, 10 s after the request.
        self.assertAlmostEqual(reports["retrieved, polled, displayed"]["open_after"], 10, delta=1.5)
        # A node stored in either encoding reaches Horos as the same characters.
        for name in ("non-ASCII node, Windows-1252", "non-ASCII node, UTF-8"):
            self.assertEqual(reports[name]["server_name"], NODE_TEXT)


if __name__ == "__main__":
    unittest.main()
