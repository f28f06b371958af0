"""Helpers for the browser tests: the real Vestrak in a temporary folder, a loopback page server,
a Horos stand-in and headless Chromium."""

import functools
import html.parser
import http.client
import http.server
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import xmlrpc.server

VESTRAK_PORT = 3000


def port_is_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def write_settings(folder, settings, origins=None):
    """Writes Vestrak.ini the way Vestrak keeps it (CR LF lines); with origins, also the page
    origins allowed to use Vestrak ([browser] origins=)."""
    text = "[horos]\r\n" + "".join(
        f"{key}={settings.get(key, '')}\r\n" for key in ("host", "port", "node"))
    if origins is not None:
        text += f"[browser]\r\norigins={origins}\r\n"
    with open(os.path.join(folder, "Vestrak.ini"), "wb") as f:
        f.write(text.encode("latin-1"))


class VestrakProcess:
    """The real binary, copied into a temporary folder with its settings file beside it, run
    headless and kept away from the user's autostart folder and running instances."""

    def __init__(self, binary, settings, origins=None):
        self._tmp = tempfile.TemporaryDirectory(prefix="vestrak-browser-")
        self.folder = os.path.join(self._tmp.name, "app")
        os.mkdir(self.folder)
        exe = os.path.join(self.folder, os.path.basename(binary))
        shutil.copy2(binary, exe)
        write_settings(self.folder, settings, origins)
        runtime = os.path.join(self._tmp.name, "run")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_RUNTIME_DIR=runtime, XDG_CONFIG_DIRS=os.path.join(self._tmp.name, "xdg"),
                   XDG_CONFIG_HOME=os.path.join(self._tmp.name, "config"))
        self._log = open(os.path.join(self._tmp.name, "vestrak.log"), "w+b")
        self.proc = subprocess.Popen([exe], cwd=self._tmp.name, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT)
        try:
            self._wait_until_serving()
        except BaseException:
            self.close()
            raise

    def _wait_until_serving(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"vestrak exited with {self.proc.returncode} at start "
                                   f"(port {VESTRAK_PORT} taken?): {self.output()}")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", VESTRAK_PORT, timeout=5)
                conn.request("GET", "/")
                conn.getresponse().read()
                conn.close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"vestrak does not answer on port {VESTRAK_PORT}: {self.output()}")

    def output(self):
        self._log.flush()
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()
        self._tmp.cleanup()


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PageServer:
    """Serves a folder from loopback on an ephemeral port."""

    def __init__(self, folder):
        handler = functools.partial(_QuietHandler, directory=str(folder))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    def url(self, name, **query):
        return (f"http://127.0.0.1:{self._server.server_address[1]}/{name}?"
                + urllib.parse.urlencode(query))

    def close(self):
        self._server.shutdown()
        self._server.server_close()


class HorosStandIn:
    """A Horos XML-RPC service that has every study, so the open-study run that a request
    starts ends at once. It records each call as (method, parameter struct)."""

    def __init__(self):
        self._server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False,
                                                        allow_none=True)
        self.calls = []
        for name in ("findObject", "retrieve", "DisplayStudy"):
            self._server.register_function(functools.partial(self._answer, name), name)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _answer(self, name, params):
        self.calls.append((name, params))
        return {"error": "0"}

    def wait_calls(self, count, timeout=10.0):
        """Waits until at least count calls have arrived; returns a copy of the calls."""
        deadline = time.monotonic() + timeout
        while len(self.calls) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return list(self.calls)

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def chromium_binary():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("Chromium is not installed (Debian package chromium)")


def run_page(url, budget_ms=15000):
    """Loads the page in a fresh headless Chromium and returns the DOM once it has settled.
    Virtual time stands still while a request is pending, so the page's own time-out only
    counts once nothing is loading."""
    with tempfile.TemporaryDirectory(prefix="vestrak-chromium-") as profile:
        result = subprocess.run(
            [chromium_binary(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--user-data-dir={profile}",
             f"--virtual-time-budget={budget_ms}", "--dump-dom", url],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if result.returncode != 0 or not result.stdout:
        raise RuntimeError(f"chromium failed ({result.returncode}): "
                           + result.stderr.decode("utf-8", "replace")[-2000:])
    return result.stdout.decode("utf-8")


class _StatusParser(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.state = None
        self.text = ""
        self._depth = 0

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if self._depth:
            self._depth += 1
        elif attrs.get("id") == "status":
            self.state = attrs.get("data-state")
            self._depth = 1

    def handle_endtag(self, tag):
        if self._depth:
            self._depth -= 1

    def handle_data(self, data):
        if self._depth:
            self.text += data


def read_status(dom):
    """The state and text of the page's status line."""
    parser = _StatusParser()
    parser.feed(dom)
    if parser.state is None:
        raise AssertionError("the page has no status line:\n" + dom)
    return parser.state, " ".join(parser.text.split())
