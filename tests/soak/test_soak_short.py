"""The short soak: about two minutes of the real binary under load, hostile clients, a faulty
viewer, hand edits of the settings file and kills (soak.py beside this file). Latency is printed but not
judged here; its goal belongs to the benchmark run of the same driver."""
import os
import subprocess
import sys
import unittest

SOAK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "soak.py")
# A fixed seed, so a failure can be replayed; VESTRAK_SOAK_SEED picks another.
SEED = os.environ.get("VESTRAK_SOAK_SEED", "7001")


class ShortSoak(unittest.TestCase):
    def test_two_minutes_of_load_and_faults(self):
        binary = os.environ.get("VESTRAK_BIN")
        self.assertTrue(binary and os.path.exists(binary), "VESTRAK_BIN must name the built vestrak binary")
        run = subprocess.run([sys.executable, SOAK, "--bin", binary, "--minutes", "2", "--seed", SEED,
                              "--no-latency-goal"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=900)
        out = run.stdout.decode("utf-8", "replace")
        print(out)
        verdicts = [line.split()[-1] for line in out.splitlines() if line.startswith("verdict")]
        self.assertEqual(verdicts, ["PASS"], out[-3000:])
        self.assertEqual(run.returncode, 0, out[-3000:])


if __name__ == "__main__":
    unittest.main()
