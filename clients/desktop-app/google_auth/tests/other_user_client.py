#!/usr/bin/env python3
"""Another local user against the sign-in's loopback listener, run under that user's identity by
system_browser.py: with the state token it read (from its standard input) it holds idle connections
and hands in a redirect with a code of its own. It prints one JSON line with what it saw, then holds
its connections until its standard input closes.

    other_user_client.py PORT IDLE_CONNECTIONS
"""

import json
import os
import socket
import sys
import time


def answer_to(port, request):
    """Everything the listener sends back before it closes ("" for a close without a reply)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
        connection.sendall(request.encode())
        received = b""
        try:
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    return received.decode(errors="replace")
                received += chunk
        except socket.timeout:
            return received.decode(errors="replace") + "<no end>"
        except ConnectionResetError:
            return received.decode(errors="replace")


def main():
    port, idle = int(sys.argv[1]), int(sys.argv[2])
    state = sys.stdin.readline().strip()
    held = []
    refused = 0
    for _ in range(idle):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            refused += 1
    time.sleep(0.2)  # taken by the listener before the redirect
    started = time.time()
    answer = answer_to(port, "GET /?state=%s&code=theirs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % state)
    print(json.dumps({"uid": os.getuid(), "idle": len(held), "refused": refused, "answer": answer,
                      "took": time.time() - started}), flush=True)
    sys.stdin.read()  # until the browser is done
    for connection in held:
        connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
