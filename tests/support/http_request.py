"""Reading one HTTP request from a socket, as the viewer stand-ins do.

The head is read up to its empty line, then as much body as its Content-Length names (the last
such line counts; none means no body). The caller sets the socket's time-out.
"""
from collections import namedtuple

# head: the request line and header lines, without the empty line that ends them.
# complete: False when the peer closed before the whole body arrived; body holds what came.
Request = namedtuple("Request", "head body complete")


def read_request(sock):
    """Returns a Request, or None when the connection ended before the head was complete."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return Request(head, body, False)
        body += chunk
    return Request(head, body, True)
