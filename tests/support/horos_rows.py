"""The outcomes of opening a study against the Horos-shaped stand-in, one row each, and what the
user sees: the error box's text (its standard error line; headless, the line alone), the refusal
line, and the study on Horos's screen.

Each row runs in a network namespace of its own (root: `unshare -n`), so rows that wait (10 s,
20 s) run side by side, each with its own program on port 3000. Run as a script, this file runs
one row there and prints what happened as JSON.
"""
import json
import os
import subprocess
import sys
import time

from horos_standin import DATABASE, EXCEPTION, UNREADABLE, HorosStandIn
from vestrak_harness import Vestrak, get

UID = "1.2.840.113619.2.55.3.604688119.29"
NODE = "PACS_NODE"
NODE_TEXT = "RADIOLOGÍA Ñ €"  # as Horos spells the node's description


def _line_of(code, node):
    return {
        "-1": 'Vestrak: Horos failed to retrieve study %s from DICOM node "%s"' % (UID, node),
        "-2": 'Vestrak: Horos cannot retrieve study %s: it has no DICOM node "%s" (the name must match '
              "the node's description in Horos exactly, letter case included)" % (UID, node),
        "-3": 'Vestrak: Horos cannot retrieve study %s: DICOM node "%s" does not have it' % (UID, node),
    }[code]


RETRIEVED = ["findObject", "retrieve", "findObject", "findObject", "DisplayStudy"]

# name: (stand-in settings, node bytes in Vestrak.ini, calls, lines, studies opened)
# Lines may name "{ini}", the row's settings file. The stand-in setting "off": nothing listens.
ROWS = {
    "present": (dict(studies=[UID]), NODE.encode(), ["findObject"], [], [UID]),
    "retrieved, polled, displayed": (dict(studies=[], nodes={NODE: None}), NODE.encode(), RETRIEVED, [],
                                     [UID, UID]),
    "empty node": (dict(studies=[], nodes={NODE: None}), b"", ["findObject", "retrieve"],
                   ["Vestrak: Horos cannot retrieve study %s: no DICOM node is set (node= in {ini})." % UID], []),
    "-1 Horos failed": (dict(studies=[], nodes={NODE: None}, fail={"retrieve": EXCEPTION}), NODE.encode(),
                        ["findObject", "retrieve"], [_line_of("-1", NODE)], []),
    "-2 no such node": (dict(studies=[], nodes={NODE: None}), b"pacs_node", ["findObject", "retrieve"],
                        [_line_of("-2", "pacs_node")], []),
    "-3 node lacks it": (dict(studies=[], nodes={NODE: set()}), NODE.encode(), ["findObject", "retrieve"],
                         [_line_of("-3", NODE)], []),
    "XML-RPC service off": (dict(off=True), NODE.encode(), [],
                            ["Vestrak: Socket Error # 10061 Connection refused."], []),
    "status 1": (dict(fail={"findObject": DATABASE}), NODE.encode(), ["findObject"],
                 ["Vestrak: Horos could not read its database: it sent an error code in place of an HTTP "
                  "status (Invalid HTTP response: bad status)."], []),
    "500 with a reason": (dict(fail={"findObject": EXCEPTION}), NODE.encode(), ["findObject"],
                          ["Vestrak: HTTP/1.0 500 *** -[NSManagedObjectContext executeFetchRequest:error:]: "
                           "unrecognized selector."], []),
    "no answer, closed at 10 s": (dict(fail={"findObject": UNREADABLE}), NODE.encode(), ["findObject"],
                                  ["Vestrak: Horos gave no answer and closed the connection: "
                                   "Connection Closed Gracefully."], []),
    "on-demand 20 s wait": (dict(studies=[UID], find_wait=20), NODE.encode(), ["findObject"], [], [UID]),
    "non-ASCII node, Windows-1252": (dict(studies=[], nodes={NODE_TEXT: None}, arrive_after=0),
                                     NODE_TEXT.encode("cp1252"), RETRIEVED[:2] + RETRIEVED[3:], [], [UID, UID]),
    "non-ASCII node, UTF-8": (dict(studies=[], nodes={NODE_TEXT: None}, arrive_after=0),
                              NODE_TEXT.encode(), RETRIEVED[:2] + RETRIEVED[3:], [], [UID, UID]),
}


def run_row(name, env=None, timeout=90):
    """Runs one row in a network namespace of its own; returns what it printed, as a dict."""
    here = os.path.dirname(os.path.abspath(__file__))
    result = subprocess.run(
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
         os.path.join(here, "horos_rows.py"), name],
        env={**os.environ, **(env or {})}, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError("row %r failed:\n%s" % (name, result.stderr))
    return json.loads(result.stdout)


def _run(name):
    settings, node, calls, lines, opened = ROWS[name]
    settings = dict(settings)
    off = settings.pop("off", False)
    horos = HorosStandIn(**settings)
    port = horos.port
    if off:
        horos.close()  # Horos runs, its XML-RPC service does not
    v = Vestrak(env={k: os.environ[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS") if k in os.environ})
    try:
        with open(v.ini, "wb") as f:
            f.write(b"[horos]\r\nhost=127.0.0.1\r\nport=%d\r\nnode=%s\r\n" % (port, node))
        v.start()
        requested = time.monotonic()
        get("/?studyUID=" + UID)
        deadline = requested + 60
        line_at = open_at = None
        while time.monotonic() < deadline:
            if line_at is None and v.error_lines():
                line_at = time.monotonic()
            if open_at is None and horos.opened:
                open_at = time.monotonic()
            if (len(horos.calls) >= len(calls) and len(v.error_lines()) >= len(lines)
                    and len(horos.opened) >= len(opened)):
                break
            time.sleep(0.02)
        time.sleep(1.5)  # nothing more comes
        retrieve = [c.members for c in horos.calls if c.method == "retrieve"]
        report = {
            "calls": [c.method for c in horos.calls],
            "lines": v.error_lines(),
            "opened": list(horos.opened),
            "ini": v.ini,
            "line_after": None if line_at is None else line_at - requested,
            "open_after": None if open_at is None else open_at - requested,
            "connection_seconds": [round(closed - opened_at, 2) for opened_at, closed in horos.connections],
            "server_name": retrieve[0].get("serverName") if retrieve else None,
            "running": v.proc.poll() is None,
        }
        v.stop()
    finally:
        v.close()
        if not off:
            horos.close()
    return report


if __name__ == "__main__":
    print(json.dumps(_run(sys.argv[1])))
