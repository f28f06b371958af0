"""Only the program's own user is served: connections from a process under another user id get
no answer, on IPv4 and on the IPv6 loopback port that the program holds as well."""
import errno
import os
import shutil
import socket
import subprocess
import time
import unittest

from vestrak_harness import PORT, raw_request, split_answer, start_with_viewer

OTHER_UID = 65534  # nobody
UID = "1.2.840.113619.2.55.3.604688119"
REQUEST = b"GET /?studyUID=" + UID.encode() + b" HTTP/1.1\r\nHost: localhost:3000\r\n\r\n"

# Run under the other user: sends the request and prints how many bytes came back before the
# connection ended ("refused" when nothing listens, "timeout" when it is neither answered nor closed).
CLIENT = r"""
import socket, sys
try:
    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
except ConnectionRefusedError:
    print("refused"); sys.exit()
data = b""
try:
    s.sendall(sys.stdin.buffer.read())
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    print("timeout"); sys.exit()
except OSError:
    pass  # reset, or not connected any more after a reset: closed all the same
print(len(data))
"""


def system_python():
    # The other user cannot run an interpreter from root's home (pyenv); Debian's is readable.
    return "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else shutil.which("python3")


def as_other_user(host):
    result = subprocess.run(
        ["setpriv", "--reuid=%d" % OTHER_UID, "--regid=%d" % OTHER_UID, "--clear-groups", "--",
         system_python(), "-c", CLIENT, host, str(PORT)],
        input=REQUEST, capture_output=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("client under uid %d failed: %s" % (OTHER_UID, result.stderr.decode()))
    return result.stdout.decode().strip()


def own_request(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect((host, PORT))
        s.sendall(REQUEST)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def ipv6_loopback_exists():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
            return True
    except OSError:
        return False


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
class PeerUser(unittest.TestCase):
    def setUp(self):
        self.horos, self.v, self.host_body = start_with_viewer(self)

    def hosts(self):
        # "::ffff:127.0.0.1": an IPv6 socket reaching the IPv4 port (some runtimes' default),
        # which the kernel files as an IPv6 socket with mapped addresses.
        return ["127.0.0.1", "::1", "::ffff:127.0.0.1"] if ipv6_loopback_exists() else ["127.0.0.1"]

    def test_another_user_gets_no_answer_and_reaches_nobody(self):
        for host in self.hosts():
            with self.subTest(host=host):
                self.assertEqual(as_other_user(host), "0", "closed without an answer")
        time.sleep(0.5)
        self.assertEqual(self.horos.calls, [])
        self.assertEqual(self.v.error_lines(), [], "a refused peer is not reported")

    def test_own_user_is_served_on_both_loopback_addresses_and_dual_stack(self):
        for number, host in enumerate(self.hosts(), start=1):
            with self.subTest(host=host):
                status, _, body = split_answer(own_request(host))
                self.assertEqual((status, body), ("HTTP/1.1 200 OK", self.host_body))
                self.assertEqual(len(self.horos.wait_calls(number)), number)

    def test_the_ipv6_loopback_port_is_held(self):
        if not ipv6_loopback_exists():
            self.skipTest("no IPv6 loopback here")
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            with self.assertRaises(OSError) as taken:
                s.bind(("::1", PORT))
            self.assertEqual(taken.exception.errno, errno.EADDRINUSE)
        # And IPv4 answers as before.
        self.assertEqual(split_answer(raw_request(REQUEST))[2], self.host_body)


if __name__ == "__main__":
    unittest.main()
