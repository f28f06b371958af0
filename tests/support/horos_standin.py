"""A stand-in for the viewer's XML-RPC service, answering as the real one does.

The real service answers HTTP 200 with a Content-Length header only and closes the connection;
the body is one line; "error" is an untyped value ("0" success, "-1" not found, "-2" unknown
node, "-3" nothing found on the node); a successful find adds an "elements" member. A missing
required parameter gets a non-200 status whose reason phrase holds an XML document and no body;
an unknown method gets status 500.

Every call is recorded (method, parameters, raw request bytes, time). What each method answers
is a script: a list of replies used in turn, the last one repeated.
"""
import socket
import socketserver
import threading
import time
import xmlrpc.client

from http_request import read_request

HEAD = '<?xml version="1.0" encoding="UTF-8"?>'
ELEMENTS = ('<member><name>elements</name><value><array><data><value><struct>'
            '<member><name>patientName</name><value>DOE^JOHN</value></member>'
            '<member><name>comment</name><value></value></member>'
            '</struct></value></data></array></value></member>')
KNOWN = ("findObject", "retrieve", "DisplayStudy")


def struct_body(members):
    return (HEAD + "<methodResponse><params><param><value><struct>" + members +
            "</struct></value></param></params></methodResponse>")


def error_member(value):
    return "<member><name>error</name><value>%s</value></member>" % value


class Reply:
    """What one call gets back."""

    def __init__(self, error="0", elements=None, as_int=False, fault=None, status=None,
                 delay=0.0, close=False, raw=None):
        self.error, self.elements, self.as_int = error, elements, as_int
        self.fault, self.status, self.delay, self.close, self.raw = fault, status, delay, close, raw

    def payload(self, method):
        if self.close:
            return None
        if self.raw is not None:
            return self.raw
        if self.status is not None:
            reason = "Internal Server Error" if self.status == 500 else \
                HEAD + "<error>missing parameter</error>"
            return ("HTTP/1.1 %d %s\r\n\r\n" % (self.status, reason)).encode()
        if self.fault is not None:
            body = (HEAD + "<methodResponse><fault><value><struct><member><name>faultCode</name>"
                    "<value><int>%d</int></value></member><member><name>faultString</name><value>"
                    "<string>%s</string></value></member></struct></value></fault></methodResponse>"
                    % self.fault)
        else:
            value = "<int>%s</int>" % self.error if self.as_int else self.error
            members = error_member(value)
            if self.elements == "before":
                members = ELEMENTS + members
            elif self.elements == "after":
                members = members + ELEMENTS
            body = struct_body(members)
        data = body.encode()
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data


class Call:
    def __init__(self, method, params, raw):
        self.method, self.params, self.raw, self.time = method, params, raw, time.monotonic()

    @property
    def members(self):
        return self.params[0] if self.params and isinstance(self.params[0], dict) else {}

    def __repr__(self):
        return "Call(%s, %r)" % (self.method, self.members)


class HorosStandIn:
    def __init__(self):
        self.calls = []
        self.script = {m: [Reply()] for m in KNOWN}
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        stand_in = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                stand_in._serve(self.request)

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def set(self, method, *replies):
        with self.lock:
            self.script[method] = list(replies)

    def _next(self, method):
        with self.lock:
            replies = self.script.get(method)
            if not replies:
                return Reply(status=500)
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def _serve(self, sock):
        sock.settimeout(10)
        request = read_request(sock)
        if request is None:
            return
        head, body = request.head, request.body  # a cut body is recorded as it came
        try:
            params, method = xmlrpc.client.loads(body)
        except Exception:  # recorded as it came; answered as an unknown method
            params, method = (), None
        call = Call(method, params, head + b"\r\n\r\n" + body)
        reply = self._next(method) if method in KNOWN else Reply(status=500)
        with self.changed:
            self.calls.append(call)
            self.changed.notify_all()
        if reply.delay:
            time.sleep(reply.delay)
        payload = reply.payload(method)
        if payload:
            sock.sendall(payload)
        sock.shutdown(socket.SHUT_RDWR)

    def wait_calls(self, count, timeout=10.0):
        """Waits until at least count calls have arrived; returns a copy of the calls."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while len(self.calls) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)
            return list(self.calls)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
