#!/usr/bin/python3
"""A scripted SIP stream peer for the transport tests: listens on loopback, accepts one
connection (plain TCP or TLS, optionally upgraded to WebSocket) and runs the actions it was given,
byte for byte. Writes one JSON object per line to stdout: first {"port": N}, then one event per
received item, and {"done": true} or {"error": "..."} at the end.

  sip_peer.py [--cert FILE --key FILE] [--ws] [--subprotocol VALUE | --no-subprotocol] ACTIONS_JSON
  (or @FILE: the actions in a file, for lists beyond the size of one argument)

Actions (a JSON list of objects, run in order once the connection is up):
  {"op": "send", "hex": "..."}        raw bytes on the stream (after the upgrade, for --ws)
  {"op": "text", "data": "..."}       one WebSocket text message; "pad": N adds N bytes "x" to
                                      it, "pieces": K sends it as K frames (continuations)
  {"op": "binary", "hex": "..."}      one WebSocket binary message
  {"op": "ping"} / {"op": "pong"}     a WebSocket ping / unsolicited pong
  {"op": "close"}                     a WebSocket Close (status 1000), then wait for the answer
  {"op": "read_sip"}                  read one Content-Length framed SIP message (TLS), report it
  {"op": "read_frame"}                read one WebSocket frame, report fin, opcode and payload
  {"op": "read_eof"}                  read until the peer ends the stream, report what came
  {"op": "sleep", "ms": N}
  {"op": "close_notify"}              TLS close notification, then close the socket
  {"op": "drop"}                      close the TCP socket without any goodbye
"""

import json
import socket
import ssl
import struct
import sys
import time

from peer_wire import Stream, emit, read_sip, read_ws_frame, ws_accept, ws_frame

def run(stream, actions):
    for action in actions:
        op = action["op"]
        if op == "send":
            stream.send(bytes.fromhex(action["hex"]))
        elif op == "text":
            payload = action["data"].encode() + b"x" * action.get("pad", 0)
            pieces = max(1, action.get("pieces", 1))
            step = -(-len(payload) // pieces) or 1
            parts = [payload[i:i + step] for i in range(0, len(payload), step)] or [b""]
            for index, part in enumerate(parts):
                stream.send(ws_frame(0x1 if index == 0 else 0x0, part, fin=index == len(parts) - 1))
        elif op == "binary":
            stream.send(ws_frame(0x2, bytes.fromhex(action["hex"])))
        elif op == "ping":
            stream.send(ws_frame(0x9, b"hi"))
        elif op == "pong":
            stream.send(ws_frame(0xA, b"hi"))
        elif op == "close":
            stream.send(ws_frame(0x8, struct.pack("!H", 1000)))
        elif op == "read_sip":
            emit(event="sip", hex=read_sip(stream).hex())
        elif op == "read_frame":
            fin, opcode, payload = read_ws_frame(stream)
            emit(event="frame", fin=fin, opcode=opcode, hex=payload.hex())
        elif op == "read_eof":
            data = b""
            try:
                while True:
                    chunk = stream.read_some()
                    if not chunk:
                        break
                    data += chunk
            except (ssl.SSLError, ConnectionError) as error:
                emit(event="read_error", error=str(error))
            emit(event="eof", hex=data.hex())
        elif op == "sleep":
            time.sleep(action["ms"] / 1000.0)
        elif op == "close_notify":
            stream.sock = stream.sock.unwrap()
            stream.sock.close()
        elif op == "drop":
            stream.sock.close()
        else:
            raise ValueError("unknown action " + op)


def main():
    args = sys.argv[1:]
    cert = key = None
    websocket = False
    subprotocol = "sip"
    while len(args) > 1:
        flag = args.pop(0)
        if flag == "--cert":
            cert = args.pop(0)
        elif flag == "--key":
            key = args.pop(0)
        elif flag == "--ws":
            websocket = True
        elif flag == "--subprotocol":
            subprotocol = args.pop(0)
        elif flag == "--no-subprotocol":
            subprotocol = None
        else:
            raise SystemExit("unknown flag " + flag)
    if args[0].startswith("@"):
        with open(args[0][1:]) as actions_file:
            actions = json.load(actions_file)
    else:
        actions = json.loads(args[0])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    emit(port=listener.getsockname()[1])

    try:
        sock, _ = listener.accept()
        sock.settimeout(20)
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            context.sni_callback = lambda _sock, name, _context: emit(event="sni", name=name)
            sock = context.wrap_socket(sock, server_side=True)
        stream = Stream(sock)
        if websocket:
            ws_accept(stream, subprotocol, report=True)
        run(stream, actions)
        emit(done=True)
    except Exception as error:  # the client hung up or refused us: report, never hang
        emit(error="%s: %s" % (type(error).__name__, error))


if __name__ == "__main__":
    main()
