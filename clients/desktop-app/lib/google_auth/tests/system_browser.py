#!/usr/bin/env python3
"""The desktop's "default browser" for the sign-in tests, run by xdg-open as $BROWSER <url>.

It records the authorisation URL, then, in the background (xdg-open waits for $BROWSER to exit),
does what the plan in $SIGNIN_PLAN says, the way a user's browser would after the provider's
consent page: it follows the redirect to the loopback listener with Debian's chromium --headless
and keeps the page the browser shows. Every step is logged to $SIGNIN_WORK/browser.jsonl.

Plan steps (a JSON list):
  {"ss": "<label>"}                       save `ss -ltn` as <label>
  {"silent": true}                        open a connection to the listener and send nothing
  {"visit": "<query>", "state": "right"}  load <redirect_uri>/?state=<state>&<query>
                                          ("wrong": the state with its last character changed)
"""

import json
import os
import socket
import subprocess
import sys
import time
import urllib.parse


def log(work, **event):
    event["time"] = time.time()
    with open(os.path.join(work, "browser.jsonl"), "a") as f:
        f.write(json.dumps(event) + "\n")


def chromium(url, profile):
    command = ["chromium", "--headless", "--disable-gpu", "--user-data-dir=" + profile, "--no-first-run",
               "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--disable-extensions", "--dump-dom", url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return done.stdout


def worker(url):
    work = os.environ["SIGNIN_WORK"]
    with open(os.environ["SIGNIN_PLAN"]) as f:
        plan = json.load(f)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    redirect_uri = query["redirect_uri"][0]
    state = query["state"][0]
    port = int(redirect_uri.rsplit(":", 1)[1])
    held = []
    for step in plan:
        if "ss" in step:
            listing = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
            log(work, step="ss", label=step["ss"], listing=listing)
        elif "silent" in step:
            held.append(socket.create_connection(("127.0.0.1", port)))
            log(work, step="silent")
            time.sleep(0.2)  # accepted before anything else arrives
        elif "visit" in step:
            used = state if step.get("state", "right") == "right" else state[:-1] + ("A" if state[-1] != "A" else "B")
            target = redirect_uri + "/?state=" + urllib.parse.quote(used, safe="") + "&" + step["visit"]
            log(work, step="visit-start", target=target)
            dom = chromium(target, os.path.join(work, "profile"))
            log(work, step="visit", target=target, dom=dom)
    for connection in held:
        connection.close()
    log(work, step="done")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker(sys.argv[2])
        return 0
    url = sys.argv[1]
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", url], start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The test ends the worker's process group by this id if it is still there at the end.
    log(os.environ["SIGNIN_WORK"], step="opened", url=url, worker=child.pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
