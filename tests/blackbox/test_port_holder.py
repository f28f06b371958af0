"""A taken port 3000: when a program of our own user holds it (another instance of ours), the
start ends silently with 0 as always; when another user's program holds it, the start says whose
it is and ends with 1, and so does switching the endpoint on again after a session change."""
import os
import shutil
import subprocess
import sys
import unittest

from session_helpers import wait_until
from test_session import SessionCase, vestrak_messages
from vestrak_harness import PORT, Vestrak, get, port_open, split_answer

OTHER_UID = 65534  # nobody on Debian
OTHER_NAME = "nobody"
# The error box's line, with the full stop every box message gets.
HELD = "Vestrak: Port 3000 is held by user %s (uid %d); studies cannot be opened." % (OTHER_NAME, OTHER_UID)

# Takes port 3000 (all IPv4 addresses, or the address given third) until its standard input
# closes; says "ready" first.
# Bound without listening ("bind" as the second argument) the socket is in none of the kernel's
# tables of listeners, so its owner cannot be found.
LISTENER = r"""
import socket, sys, time
address = sys.argv[3]
s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
if sys.argv[2] == "listen":  # past earlier connections' TIME_WAIT; a bound socket must not share
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
# Without sharing, the port is free only once earlier tests' connections have left TIME_WAIT.
deadline = time.monotonic() + 90
while True:
    try:
        s.bind((address, int(sys.argv[1])))
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.5)
if sys.argv[2] == "listen":
    s.listen()
print("ready", flush=True)
sys.stdin.read()
"""


def system_python():
    # The other user cannot run an interpreter from root's home; Debian's is readable.
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


class Holder:
    """A listener on port 3000, under another user id (uid given) or ours."""

    def __init__(self, uid=None, listen=True, address="0.0.0.0"):
        prefix = [] if uid is None else ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups", "--"]
        self.proc = subprocess.Popen([*prefix, system_python(), "-c", LISTENER, str(PORT),
                                      "listen" if listen else "bind", address],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if self.proc.stdout.readline().strip() != b"ready":
            self.close()
            raise RuntimeError("the port holder did not start: " + self.proc.stderr.read().decode())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class PortHolder(unittest.TestCase):
    def start_against(self, holder):
        self.addCleanup(holder.close)
        v = Vestrak()
        self.addCleanup(v.close)
        v.start(wait_port=False)
        v.proc.wait(20)
        return v

    def test_another_users_program_is_named_and_the_start_fails(self):
        v = self.start_against(Holder(OTHER_UID))
        self.assertEqual(v.proc.returncode, 1)
        self.assertEqual(v.error_lines(), [HELD])

    def test_a_holder_that_cannot_be_found_is_an_unknown_user(self):
        v = self.start_against(Holder(OTHER_UID, listen=False))
        self.assertEqual(v.proc.returncode, 1)
        self.assertEqual(v.error_lines(),
                         ["Vestrak: Port 3000 is held by an unknown user; studies cannot be opened."])

    def test_our_own_program_ends_the_start_silently(self):
        v = self.start_against(Holder())
        self.assertEqual(v.proc.returncode, 0)
        self.assertEqual(v.error_lines(), [])

    def test_our_own_program_on_the_ipv6_loopback_alone_leaves_ipv4_served_and_is_named(self):
        holder = Holder(address="::1")
        self.addCleanup(holder.close)
        v = Vestrak()
        self.addCleanup(v.close)
        v.start()  # waits for 127.0.0.1:3000
        self.assertTrue(wait_until(lambda: v.error_lines()), "nothing said")
        self.assertEqual(v.error_lines(), ["Vestrak: [::1]:3000 is held by user root (uid 0); serving on IPv4 only"])
        status, _, _ = split_answer(get("/?studyUID=1.2.3"))
        self.assertIn("200", status)
        self.assertIsNone(v.proc.poll(), "vestrak ended")

    def test_another_users_program_on_the_ipv6_loopback_is_named_and_the_start_fails(self):
        v = self.start_against(Holder(OTHER_UID, address="::1"))
        self.assertEqual(v.proc.returncode, 1)
        self.assertEqual(v.error_lines(), [HELD])


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class PortHolderAfterSessionChange(SessionCase):
    def test_switching_on_again_names_the_other_user_and_keeps_running(self):
        v = self.start_subscribed()
        self.logind.send("set c1 Active false")
        self.assertRefuses(v)
        holder = Holder(OTHER_UID)
        try:
            self.logind.send("set c1 Active true")
            self.assertTrue(wait_until(lambda: vestrak_messages(v)), "no error reported")
            self.assertEqual(vestrak_messages(v), [HELD])
            self.assertIsNone(v.proc.poll(), "vestrak ended")
        finally:
            holder.close()
        self.logind.send("set c1 Active false")
        self.logind.send("set c1 Active true")
        self.assertTrue(wait_until(port_open), "port 3000 did not come back")
        self.assertServes(v)


if __name__ == "__main__":
    unittest.main()
