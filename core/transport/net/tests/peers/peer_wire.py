"""What the scripted peers share: their JSON event lines, a buffered stream over a socket,
WebSocket frames and the server side of the opening handshake, and Content-Length framed SIP."""

import base64
import hashlib
import json
import struct
import sys

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


class Stream:
    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def read_some(self):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        return self.sock.recv(65536)

    def read_exact(self, count):
        data = b""
        while len(data) < count:
            chunk = self.read_some()
            if not chunk:
                raise EOFError("stream ended after %d of %d bytes" % (len(data), count))
            data += chunk
        self.pending = data[count:] + self.pending
        return data[:count]

    def read_until(self, marker):
        data = b""
        while marker not in data:
            chunk = self.read_some()
            if not chunk:
                raise EOFError("stream ended before %r" % marker)
            data += chunk
        end = data.index(marker) + len(marker)
        self.pending = data[end:] + self.pending
        return data[:end]

    def send(self, data):
        self.sock.sendall(data)


def ws_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([127]) + struct.pack("!Q", len(payload))
    return head + payload


def read_ws_frame(stream):
    """One frame: (fin, opcode, unmasked payload)."""
    first, second = stream.read_exact(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", stream.read_exact(2))[0]
    elif length == 127:
        length = struct.unpack("!Q", stream.read_exact(8))[0]
    mask = stream.read_exact(4) if second & 0x80 else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(stream.read_exact(length)))
    return bool(first & 0x80), first & 0x0F, payload


def ws_accept(stream, subprotocol="sip", report=False):
    """Answers the client's opening handshake with 101, selecting `subprotocol` (None: none);
    with `report`, emits the request line, host and offered protocol first."""
    request = stream.read_until(b"\r\n\r\n").decode("latin-1")
    headers = {}
    for line in request.split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    if report:
        emit(event="handshake", request_line=request.split("\r\n")[0], host=headers.get("host"),
             protocol=headers.get("sec-websocket-protocol"))
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest()).decode()
    response = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: %s\r\n" % accept)
    if subprotocol is not None:
        response += "Sec-WebSocket-Protocol: %s\r\n" % subprotocol
    stream.send((response + "\r\n").encode())


def read_sip(stream):
    """One Content-Length framed SIP message; keep-alives (bare CRLFs) before it are skipped."""
    head = b""
    while head.strip(b"\r\n") == b"":
        head = stream.read_until(b"\r\n\r\n")
    head = head.lstrip(b"\r\n")
    length = 0
    for line in head.decode().split("\r\n"):
        if ":" in line and line.split(":", 1)[0].strip().lower() in ("content-length", "l"):
            length = int(line.split(":", 1)[1].strip())
            break
    return head + stream.read_exact(length)
