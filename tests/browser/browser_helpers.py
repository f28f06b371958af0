"""Helpers for the browser tests: the real Vestrak in a temporary folder, loopback page servers
(plain HTTP, and HTTPS under test host names with a CA made here), a Horos stand-in, and headless
Chromium and Firefox ESR."""

import functools
import html.parser
import json
import queue
import ssl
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

from mount_namespace import mount_namespace_problem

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


# ---------------------------------------------------------------------------------------------
# HTTPS worklist pages in real Chromium and Firefox ESR, one browser start per table.
#
# Every test page loads /driver.js from its own origin: once the page has a result it posts it to
# /report, then asks /next (held open until the test names the next page) and goes there. So one
# running browser walks through a whole table, and the test reads each page's result from the
# server instead of from the browser.

LISTED_HOST = "ris.example.test"
UNLISTED_HOST = "other.example.test"

_DRIVER_JS = """\
"use strict";
function vestrakTestReport(result) {
  fetch("/report", {method: "POST", body: JSON.stringify(result)}).then(vestrakTestNext, vestrakTestNext);
}
function vestrakTestNext() {
  fetch("/next").then((r) => r.text()).then(
      (url) => { if (url) location.href = url; else vestrakTestNext(); },
      () => setTimeout(vestrakTestNext, 500));
}
"""

# Appended to the example page: reports the status line once it shows an outcome.
_STATUS_REPORTER = """\
<script src="/driver.js"></script>
<script>
(function () {
  const box = document.getElementById("status");
  let sent = false;
  function report() {
    const state = box.dataset.state;
    if (sent || state === "idle" || state === "pending") return;
    sent = true;
    vestrakTestReport({state: state, text: box.textContent});
  }
  new MutationObserver(report).observe(box, {attributes: true, childList: true, characterData: true, subtree: true});
  report();
})();
</script>
"""

_START_PAGE = """<!DOCTYPE html><meta charset="utf-8"><title>start</title>
<script src="/driver.js"></script><script>vestrakTestNext();</script>"""

# fetch() reads the answer only when it names the page's origin (Access-Control-Allow-Origin).
_FETCH_PAGE = """<!DOCTYPE html><meta charset="utf-8"><title>fetch</title>
<script src="/driver.js"></script>
<script>
fetch("http://127.0.0.1:%d/?studyUID=" + encodeURIComponent(new URLSearchParams(location.search).get("open")))
  .then((r) => r.text())
  .then((text) => vestrakTestReport({state: "read", text: text}),
        (error) => vestrakTestReport({state: "failed", text: String(error)}));
</script>""" % VESTRAK_PORT

EXAMPLE_POLICY_LINE = 'script.referrerPolicy = "origin";'


class TestCertificates:
    """A certificate authority made for the test and a server certificate for the page host
    names, with openssl; the CA goes into each browser's private NSS database."""

    def __init__(self, folder, names):
        self.ca = os.path.join(folder, "ca.pem")
        self.cert = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        ca_key = os.path.join(folder, "ca.key")
        csr = os.path.join(folder, "server.csr")
        ext = os.path.join(folder, "server.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName="
                    + ",".join("DNS:" + n for n in names) + "\n")
        run = functools.partial(subprocess.run, check=True, capture_output=True, timeout=60)
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
             "-out", self.ca, "-days", "2", "-subj", "/CN=Vestrak browser test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr,
             "-subj", "/CN=" + names[0]])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", self.cert, "-days", "2", "-extfile", ext])

    def trust_in(self, nss_dir):
        """Creates a private NSS database in nss_dir that trusts the test CA for web sites."""
        os.makedirs(nss_dir, exist_ok=True)
        run = functools.partial(subprocess.run, check=True, capture_output=True, timeout=60)
        run(["certutil", "-N", "-d", "sql:" + nss_dir, "--empty-password"])
        run(["certutil", "-A", "-d", "sql:" + nss_dir, "-n", "Vestrak browser test CA", "-t", "C,,",
             "-i", self.ca])


class _TestPageHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="text/html; charset=utf-8"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        site = self.server.site
        path = urllib.parse.urlsplit(self.path).path
        if path == "/next":
            self._send(200, site.next_url(), "text/plain")
        elif path == "/driver.js":
            self._send(200, _DRIVER_JS, "text/javascript")
        elif path in site.pages:
            self._send(200, site.pages[path])
        else:
            self._send(404, "not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        payload = self.rfile.read(length)
        if urllib.parse.urlsplit(self.path).path == "/report":
            self.server.site.reports.put((self.headers.get("Host", ""), json.loads(payload)))
            self._send(200, "", "text/plain")
        else:
            self._send(404, "not found")


class _QuietHttpsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Browsers drop spare TLS connections at will; the pages' reports are what counts.
        pass


class HttpsWorklistSite:
    """The worklist pages over HTTPS on loopback, one port for both host names: the shipped
    example page, the example page under the browser's default referrer policy, a page that
    reads the answer with fetch(), and a start page."""

    def __init__(self, certificates, example_html):
        if EXAMPLE_POLICY_LINE not in example_html:
            raise AssertionError("the example page no longer sets referrerPolicy = \"origin\"")
        with_reporter = example_html.replace("</body>", _STATUS_REPORTER + "</body>")
        self.pages = {
            "/start.html": _START_PAGE,
            "/worklist.html": with_reporter,
            "/worklist-default-policy.html": with_reporter.replace(EXAMPLE_POLICY_LINE, ""),
            "/fetch.html": _FETCH_PAGE,
        }
        self.reports = queue.Queue()
        self._next = queue.Queue()
        self._server = _QuietHttpsServer(("127.0.0.1", 0), _TestPageHandler)
        self._server.site = self
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certificates.cert, certificates.key)
        self._server.socket = context.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def origin(self, host=LISTED_HOST):
        return f"https://{host}:{self.port}"

    def url(self, page, host=LISTED_HOST, **query):
        return f"{self.origin(host)}/{page}" + ("?" + urllib.parse.urlencode(query) if query else "")

    def next_url(self):
        waiting = self._next
        try:
            return waiting.get(timeout=20)
        except queue.Empty:
            return ""

    def new_browser(self):
        """Forgets the pages asked for and reported so far: a request for the next page that a
        closed browser left open must not take the next browser's page."""
        self._next = queue.Queue()
        self.reports = queue.Queue()

    def visit(self, url, timeout=60):
        """Sends the running browser to url; returns (host the report came from, report). The
        first visit waits for the browser to start as well."""
        self._next.put(url)
        try:
            return self.reports.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no report from {url} within {timeout} s") from None

    def close(self):
        self._server.shutdown()
        self._server.server_close()


CHROMIUM_POLICY_DIR = "/etc/chromium"
FIREFOX_DISTRIBUTION_DIR = "/usr/share/firefox-esr/distribution"


class RunningBrowser:
    """A browser started by the test in a session of its own, so that closing it ends every
    process it started."""

    def __init__(self, name, argv, env, log_path):
        self.name = name
        self._log = open(log_path, "w+b")
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def output(self):
        self._log.flush()
        self._log.seek(0)
        return self._log.read().decode("utf-8", "replace")[-3000:]

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()


def _private_mounts(binds, argv):
    """argv in a mount namespace of its own where each (source, target) is bind-mounted, so the
    machine's /etc/hosts and browser policies stay as they are. Fails at once where no such
    namespace can be made: a browser that never starts would only show as a time-out."""
    problem = mount_namespace_problem()
    if problem:
        raise AssertionError(problem)
    script = " && ".join(f'mount --bind "${2 * i + 1}" "${2 * i + 2}"' for i in range(len(binds)))
    script += f" && shift {2 * len(binds)} && exec \"$@\""
    args = [a for pair in binds for a in pair]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", *args, *argv]


def browser_versions():
    """The version line of each browser."""
    out = {}
    for name, argv in (("chromium", [chromium_binary(), "--version"]), ("firefox", ["firefox-esr", "--version"])):
        result = subprocess.run(argv, capture_output=True, timeout=60, env={**os.environ, "HOME": "/tmp"})
        out[name] = result.stdout.decode("utf-8", "replace").strip()
    return out


def start_chromium(folder, certificates, start_url, extra_args=(), policy=None):
    """Headless Chromium with the test CA in a private NSS database ($HOME/.pki/nssdb) and the
    page host names mapped to loopback. With policy (a dict), it is a managed policy file in a
    private copy of /etc/chromium."""
    home = os.path.join(folder, "chromium-home")
    certificates.trust_in(os.path.join(home, ".pki", "nssdb"))
    argv = [chromium_binary(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", f"--user-data-dir={os.path.join(home, 'profile')}",
            f"--host-resolver-rules=MAP {LISTED_HOST} 127.0.0.1, MAP {UNLISTED_HOST} 127.0.0.1",
            *extra_args, start_url]
    if policy is not None:
        etc = os.path.join(folder, "etc-chromium")
        shutil.copytree(CHROMIUM_POLICY_DIR, etc)
        os.makedirs(os.path.join(etc, "policies", "managed"), exist_ok=True)
        with open(os.path.join(etc, "policies", "managed", "vestrak.json"), "w") as f:
            json.dump(policy, f)
        argv = _private_mounts([(etc, CHROMIUM_POLICY_DIR)], argv)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["HOME"] = home
    return RunningBrowser("chromium", argv, env, os.path.join(folder, "chromium.log"))


_FIREFOX_PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "extensions.update.enabled": False,
    "browser.region.network.url": "",
    "browser.search.update": False,
}


def start_firefox(folder, certificates, start_url, prefs=None, policies=None):
    """Headless Firefox ESR in a profile made here (user.js, the test CA in its NSS database),
    in a mount namespace with a private /etc/hosts that maps the page host names to loopback and
    a private distribution folder holding policies (a dict) as policies.json."""
    home = os.path.join(folder, "firefox-home")
    profile = os.path.join(home, "profile")
    certificates.trust_in(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for key, value in {**_FIREFOX_PREFS, **(prefs or {})}.items():
            f.write(f"user_pref({json.dumps(key)}, {json.dumps(value)});\n")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost {LISTED_HOST} {UNLISTED_HOST}\n::1 localhost\n")
    distribution = os.path.join(folder, "firefox-distribution")
    os.makedirs(distribution)
    if policies is not None:
        with open(os.path.join(distribution, "policies.json"), "w") as f:
            json.dump(policies, f)
    argv = _private_mounts([(hosts, "/etc/hosts"), (distribution, FIREFOX_DISTRIBUTION_DIR)],
                           ["firefox-esr", "--headless", "--no-remote", "--profile", profile, start_url])
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1")
    return RunningBrowser("firefox", argv, env, os.path.join(folder, "firefox.log"))
