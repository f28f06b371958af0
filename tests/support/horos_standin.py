"""A stand-in for Horos's XML-RPC service, answering as Horos's own server code does.

- Any method and path, no Content-Type check; exactly Content-Length bytes are read (no chunked
  bodies). Every connection closes after its answer, and 10 s after it opened while no request is
  being handled; a body that is no XML-RPC call (bytes that are no UTF-8, say) gets no answer at all.
- The status line repeats the request's HTTP version; the one header is Content-Length; the body
  is one line beginning with <?xml version="1.0" encoding="UTF-8"?>. Strings carry no type tag,
  members come in random order, and "error" is always a string: never an XML-RPC fault.
- findObject (request and table required): "0" plus "elements", one struct of 21 text members
  per study (values escaped twice, dates as "2024-03-05 10:15:00 +0000"), the study opened;
  "-1" when Horos lacks it. With the on-demand option (find_wait) the answer waits first.
- retrieve: an empty serverName gets 400 with an XML-RPC document as the reason phrase; no node
  whose description is serverName (exactly, letter case included): "-2"; the node lacks the
  study: "-3"; an exception: "-1"; accepted: "0", the study arriving arrive_after seconds later.
- DisplayStudy: "0" plus "elements" when Horos has the study, "-1" when not; no key at all: 400.
- Missing parameters: 400 with that reason phrase and no body; an unknown method:
  "500 invalid XMLRPC method call: <name>"; a failed database fetch: its error code as the status.

Which studies exist, which nodes exist and what each has, and per-method failures are set per
test. For robustness tests a method can also be given a script of misbehaving replies (set()),
used in turn, the last one repeated, in place of Horos's own answer.

Every call is recorded (method, parameters, raw request bytes, time, opened studies in `opened`).
"""
import random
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
# Horos's answer to missing parameters: the document stands as the reason phrase.
MISSING_REASON = ('<?xml version="1.0"?><methodResponse><params><param><value><struct><member>'
                  '<name>error</name><value>400</value></member></struct></value></param></params>'
                  '</methodResponse>')
CLOSE_AFTER = 10.0
# What "fail" may name per method: an exception in the method (retrieve answers "-1", the others
# 500 with the exception's text as the reason phrase), a failed database fetch (status 1), or a
# body taken as one Horos cannot parse (no answer).
EXCEPTION, DATABASE, UNREADABLE = "exception", "database", "unreadable"


def struct_body(members):
    return (HEAD + "<methodResponse><params><param><value><struct>" + members +
            "</struct></value></param></params></methodResponse>")


def error_member(value):
    return "<member><name>error</name><value>%s</value></member>" % value


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def study_members(uid):
    """The 21 text members Horos gives for one study, in no fixed order."""
    values = {
        "accessionNumber": "A2024030512", "comment": "", "comment2": "", "comment3": "",
        "comment4": "", "date": "2024-03-05 10:15:00 +0000", "dateAdded": "2024-03-05 10:20:31 +0000",
        "dateOfBirth": "1950-07-14 00:00:00 +0000", "id": "Horos-Study-%s" % uid[-12:],
        "institutionName": "HOSPITAL O'DONNELL & SONS", "modality": "CT", "name": "O'BRIEN^PATRICK",
        "numberOfImages": "312", "patientID": "P-004217", "patientSex": "M",
        "patientUID": "O'BRIEN^PATRICK-P-004217-19500714", "performingPhysician": "DR <ANA> GARCIA",
        "referringPhysician": "DR ROSS", "stateText": "", "studyInstanceUID": uid,
        "studyName": "TORAX CON CONTRASTE",
    }
    members = ["<member><name>%s</name><value>%s</value></member>" % (name, escape(escape(value)))
               for name, value in values.items()]
    random.shuffle(members)
    return members


def answer(version, status, reason, body=b""):
    return b"%s %d %s\r\nContent-Length: %d\r\n\r\n" % (version, status, reason.encode(), len(body)) + body


def horos_answer(version, error, elements=None):
    members = [error_member(error)]
    if elements is not None:
        members.append("<member><name>elements</name><value><array><data>%s</data></array></value></member>" %
                       "".join("<value><struct>%s</struct></value>" % "".join(study_members(uid))
                               for uid in elements))
    random.shuffle(members)
    return answer(version, 200, "OK", struct_body("".join(members)).encode())


class Reply:
    """A scripted reply for robustness tests, in place of Horos's own answer."""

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
    """studies: the UIDs Horos has (None: every study); nodes: node description -> the UIDs that
    node has (None: any); fail: method -> EXCEPTION, DATABASE or UNREADABLE; find_wait: seconds each
    findObject waits first (Horos's on-demand option, at most 20); arrive_after: seconds from an
    accepted retrieve until the study is in Horos."""

    def __init__(self, studies=None, nodes=None, fail=None, find_wait=0.0, arrive_after=6.0):
        self.studies = None if studies is None else set(studies)
        self.nodes = dict(nodes or {})
        self.fail = dict(fail or {})
        self.find_wait, self.arrive_after = find_wait, arrive_after
        self.calls = []
        self.opened = []  # studies opened or brought to the front, in order
        self.connections = []  # (opened, closed) times of every connection
        self.script = {}
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self._arrivals = {}
        stand_in = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                opened = time.monotonic()
                try:
                    stand_in._serve(self.request, opened)
                finally:
                    try:
                        self.request.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    with stand_in.changed:
                        stand_in.connections.append((opened, time.monotonic()))
                        stand_in.changed.notify_all()

        socketserver.ThreadingTCPServer.allow_reuse_address = True
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def set(self, method, *replies):
        """Scripts misbehaving replies for method, used in turn, the last one repeated."""
        with self.lock:
            self.script[method] = list(replies)

    def _scripted(self, method):
        with self.lock:
            replies = self.script.get(method)
            if not replies:
                return None
            return replies.pop(0) if len(replies) > 1 else replies[0]

    def has(self, uid):
        with self.lock:
            arrival = self._arrivals.get(uid)
            if arrival is not None and time.monotonic() >= arrival:
                if self.studies is not None:
                    self.studies.add(uid)
            return self.studies is None or uid in self.studies

    def _serve(self, sock, opened):
        # Reading the request is bounded by the 10 s after the connection opened.
        sock.settimeout(CLOSE_AFTER)
        try:
            request = read_request(sock)
        except (socket.timeout, OSError):
            return
        if request is None:
            return
        version = request.head.split(b"\r\n")[0].rsplit(b" ", 1)[-1]
        if not version.startswith(b"HTTP/"):
            version = b"HTTP/1.0"
        try:
            params, method = xmlrpc.client.loads(request.body)
        except Exception:
            params, method = None, None
        call = Call(method, params or (), request.head + b"\r\n\r\n" + request.body)
        with self.changed:
            self.calls.append(call)
            self.changed.notify_all()
        if params is None or self.fail.get(method) == UNREADABLE:
            # No answer at all; the connection closes 10 s after it opened.
            left = opened + CLOSE_AFTER - time.monotonic()
            if left > 0:
                time.sleep(left)
            return
        reply = self._scripted(method)
        if reply is not None:
            if reply.delay:
                time.sleep(reply.delay)
            payload = reply.payload(method)
            if payload:
                sock.sendall(payload)
            return
        sock.sendall(self._horos(version, method, call.members))

    def _horos(self, version, method, members):
        if method not in KNOWN:
            return answer(version, 500, "invalid XMLRPC method call: %s" % method)
        failure = self.fail.get(method)
        if failure == DATABASE:
            return answer(version, 1, "")
        if method == "findObject":
            if "request" not in members or "table" not in members:
                return answer(version, 400, MISSING_REASON)
            if failure == EXCEPTION:
                return answer(version, 500, "*** -[NSManagedObjectContext executeFetchRequest:error:]: "
                                            "unrecognized selector")
            if self.find_wait:
                time.sleep(self.find_wait)
            uid = members["request"].partition("'")[2].rpartition("'")[0]
            if not self.has(uid):
                return horos_answer(version, "-1")
            self._open(uid)
            return horos_answer(version, "0", [uid])
        if method == "retrieve":
            node, uid = members.get("serverName"), members.get("filterValue")
            if not node or not members.get("filterKey") or uid is None:
                return answer(version, 400, MISSING_REASON)
            if failure == EXCEPTION:
                return horos_answer(version, "-1")
            if node not in self.nodes:
                return horos_answer(version, "-2")
            on_node = self.nodes[node]
            if on_node is not None and uid not in on_node:
                return horos_answer(version, "-3")
            with self.lock:
                self._arrivals.setdefault(uid, time.monotonic() + self.arrive_after)
            return horos_answer(version, "0")
        if not members:
            return answer(version, 400, MISSING_REASON)
        if failure == EXCEPTION:
            return answer(version, 500, "*** -[NSArray objectAtIndex:]: index 0 beyond bounds for empty array")
        uid = members.get("StudyInstanceUID") or members.get("studyInstanceUID")
        if uid is None or not self.has(uid):
            return horos_answer(version, "-1")
        self._open(uid)
        return horos_answer(version, "0", [uid])

    def _open(self, uid):
        with self.changed:
            self.opened.append(uid)
            self.changed.notify_all()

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
