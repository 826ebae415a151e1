#!/usr/bin/env python3
"""The desktop's "default browser" for the sign-in tests, run by xdg-open as $BROWSER <url>, or
with --url-on-stdin by a desktop portal, which hands over the URL without a command line.

It records the authorisation URL, then does what the plan in $SIGNIN_PLAN says, the way a user's
browser would after the provider's consent page: it follows the redirect to the loopback listener
with Debian's chromium --headless and keeps the page the browser shows. By default it does that in
the background and exits at once; with SIGNIN_FOREGROUND=1 it stays in the foreground until the plan
is done, as a browser started fresh does (xdg-open then waits for it), and exits with
$SIGNIN_EXIT_CODE. Every step is logged to $SIGNIN_WORK/browser.jsonl.

Plan steps (a JSON list):
  {"ss": "<label>"}                       save `ss -ltn` as <label>
  {"silent": N}                           open N connections to the listener and send nothing
  {"other-user": "<name>", "idle": N}     as that local user: open N idle connections, then send the
                                          redirect with the state read from the URL and a code of
                                          their own, and log what came back
  {"visit": "<query>", "state": "right"}  load <redirect_uri>/?state=<state>&<query>
                                          ("wrong": the state with its last character changed)
Before the plan, the processes whose command line carries the state are logged ("cmdlines").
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


def processes_showing(text):
    """The processes whose command line, which every local user can read, holds `text`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in part for part in argv):
            found.append({"pid": int(entry), "argv0": argv[0].decode(errors="replace")})
    return found


def as_other_user(work, name, port, state, idle):
    """What another local user who read the state can do: hold idle connections and hand in a code."""
    # Its code goes as text: that user need not be able to read this folder.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "other_user_client.py")) as f:
        code = f.read()
    process = subprocess.Popen(["setpriv", "--reuid", name, "--regid", name, "--clear-groups", "--reset-env",
                                sys.executable, "-c", code, str(port), str(idle)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, cwd="/")
    process.stdin.write(state + "\n")
    process.stdin.flush()
    report = json.loads(process.stdout.readline() or "{}")
    log(work, step="other-user", **report)
    return process


def worker(url):
    work = os.environ["SIGNIN_WORK"]
    with open(os.environ["SIGNIN_PLAN"]) as f:
        plan = json.load(f)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
    redirect_uri = query["redirect_uri"][0]
    state = query["state"][0]
    port = int(redirect_uri.rsplit(":", 1)[1])
    log(work, step="cmdlines", processes=processes_showing(state))
    held = []
    others = []
    for step in plan:
        if "ss" in step:
            listing = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
            log(work, step="ss", label=step["ss"], listing=listing)
        elif "silent" in step:
            for _ in range(int(step["silent"])):
                held.append(socket.create_connection(("127.0.0.1", port)))
            log(work, step="silent", count=len(held))
            time.sleep(0.2)  # accepted before anything else arrives
        elif "other-user" in step:
            others.append(as_other_user(work, step["other-user"], port, state, step.get("idle", 0)))
        elif "visit" in step:
            used = state if step.get("state", "right") == "right" else state[:-1] + ("A" if state[-1] != "A" else "B")
            target = redirect_uri + "/?state=" + urllib.parse.quote(used, safe="") + "&" + step["visit"]
            log(work, step="visit-start", target=target)
            dom = chromium(target, os.path.join(work, "profile"))
            log(work, step="visit", target=target, dom=dom)
    for connection in held:
        connection.close()
    for process in others:
        process.stdin.close()  # the helper lets its connections go and ends
        process.wait(timeout=30)
    log(work, step="done")


def main():
    if sys.argv[1:] == ["--worker"]:
        worker(sys.stdin.readline().strip())
        return 0
    via = "stdin" if sys.argv[1:] == ["--url-on-stdin"] else "argv"
    url = sys.stdin.readline().strip() if via == "stdin" else sys.argv[1]
    work = os.environ["SIGNIN_WORK"]
    if os.environ.get("SIGNIN_FOREGROUND") == "1":
        log(work, step="opened", url=url, via=via, worker=os.getpid(), foreground=True)
        worker(url)
        return int(os.environ.get("SIGNIN_EXIT_CODE", "0"))
    # The URL goes to the worker on its standard input: never on a command line of ours.
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], start_new_session=True,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    child.stdin.write(url + "\n")
    child.stdin.close()
    # The test ends the worker's process group by this id if it is still there at the end.
    log(work, step="opened", url=url, via=via, worker=child.pid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
