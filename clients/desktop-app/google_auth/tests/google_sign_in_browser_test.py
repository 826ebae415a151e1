#!/usr/bin/env python3
"""Google sign-in end to end through velmara-bridge-harness, the real xdg-open and a real browser.

The harness runs with BROWSER set to system_browser.py, which follows the loopback redirect with
Debian's chromium --headless. Everything runs in a network namespace of its own with only the
loopback interface, so nothing can reach the outside. One scenario needs a second local user: the
test makes one (useradd, as root) and removes it at the end, also when it is interrupted.

  --scenarios main         every scenario but the real limit
  --scenarios real-limit   one sign-in left to its real 90 s limit
"""

import argparse
import atexit
import json
import os
import pwd
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER = os.path.join(HERE, "system_browser.py")
SUCCESS = "You can close this tab and return to Velmara."
FAILURE = "Google sign-in could not be completed. You can close this tab and return to Velmara."
FAILED = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  -- %s" % (detail,)), flush=True)
    if not ok:
        FAILED.append(name)


class Harness:
    """One harness process driven line by line."""

    def __init__(self, harness, work, plan, limit_ms=None, extra_env=None):
        self.work = work
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "plan.json"), "w") as f:
            json.dump(plan, f)
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                            "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP")}
        env.update(BROWSER=BROWSER, SIGNIN_WORK=work, SIGNIN_PLAN=os.path.join(work, "plan.json"),
                   GOOGLE_OAUTH_DESKTOP_CLIENT_ID="123456789012-velmaratest.apps.googleusercontent.com",
                   HOME=os.path.join(work, "home"))
        if limit_ms is not None:
            env["VELMARA_HARNESS_SIGN_IN_LIMIT_MS"] = str(limit_ms)
        env.update(extra_env or {})
        self.process = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(work, "harness.log"), "w"), env=env, text=True)
        self.replies = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.replies.put((time.time(), json.loads(line)))

    def send(self, request_id, command):
        self.sent = time.time()
        self.process.stdin.write(json.dumps({"id": request_id, "cmd": command}) + "\n")
        self.process.stdin.flush()

    def reply(self, timeout):
        """(arrival time, reply) of the next reply, or (None, None)."""
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return None, None

    def browser_log(self):
        path = os.path.join(self.work, "browser.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f]

    def wait_browser(self, step, timeout=30):
        """The browser's log entries of `step`, once there is one (or `timeout` passed)."""
        end = time.time() + timeout
        while True:
            found = [e for e in self.browser_log() if e["step"] == step]
            if found or time.time() >= end:
                return found
            time.sleep(0.05)

    def browser_done(self):
        """The browser's whole log once it has carried out its plan."""
        self.wait_browser("done", 60)
        return self.browser_log()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for event in self.browser_log():
            if event["step"] == "opened":
                try:
                    os.killpg(event["worker"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
        return self.process.returncode


def port_of(url):
    return int(re.search(r"redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)&", url).group(1))


def listeners(listing, port):
    return [line.split()[3] for line in listing.splitlines()[1:] if line.split()[3].endswith(":%d" % port)]


def ss_now():
    return subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout


def scenario_success(harness, work):
    run = Harness(harness, work, [{"ss": "during"}, {"visit": "code=4%2F0Ab+c%2Bd"}])
    run.send(1, "google_sign_in")
    _, reply = run.reply(60)
    after = ss_now()
    log = run.browser_done()
    run.close()
    opened = [e for e in log if e["step"] == "opened"]
    check("success: the browser was asked to open the authorisation URL once", len(opened) == 1, log)
    url = opened[0]["url"] if opened else ""
    check("success: the URL goes to the authorisation endpoint with the nine pairs",
          re.match(r"https://accounts\.google\.com/o/oauth2/v2/auth\?response_type=code&client_id=[^&]+&redirect_uri=[^&]+"
                   r"&scope=openid\+email\+profile&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256"
                   r"&state=[A-Za-z0-9_-]{43}&nonce=[A-Za-z0-9_-]{43}&prompt=select_account$", url) is not None, url)
    ok = (reply or {}).get("ok") or {}
    check("success: the command resolves with the decoded code", ok.get("code") == "4/0Ab c+d", reply)
    check("success: the reply's members in order",
          list(ok.keys()) == ["code", "codeVerifier", "redirectUri", "nonce"], reply)
    port = port_of(url) if url else -1
    check("success: the redirect URI names the listener", ok.get("redirectUri") == "http://127.0.0.1:%d" % port, ok)
    check("success: the browser shows the success page", pages_of(log) == [SUCCESS], pages_of(log))
    during = [e["listing"] for e in log if e["step"] == "ss"]
    check("success: during the sign-in one listener, on 127.0.0.1 only",
          bool(during) and listeners(during[0], port) == ["127.0.0.1:%d" % port], during)
    check("success: no listener after the sign-in", listeners(after, port) == [], after)


def pages_of(log):
    return [FAILURE if FAILURE in e["dom"] else SUCCESS if SUCCESS in e["dom"] else e["dom"]
            for e in log if e["step"] == "visit"]


def scenario_wrong_state_then_right(harness, work):
    run = Harness(harness, work, [{"visit": "code=first", "state": "wrong"}, {"visit": "code=second"}])
    run.send(1, "google_sign_in")
    _, reply = run.reply(90)
    log = run.browser_done()
    run.close()
    check("wrong state, then the right one: resolves with the right one's code",
          (reply or {}).get("ok", {}).get("code") == "second", reply)
    check("wrong state, then the right one: failure page, then success page", pages_of(log) == [FAILURE, SUCCESS],
          pages_of(log))


def scenario_errors(harness, work):
    for name, query, expected in [("access_denied", "error=access_denied", "google_signin_cancelled"),
                                  ("another error", "error=server_error&code=z", "google_signin_failed")]:
        run = Harness(harness, os.path.join(work, name.replace(" ", "-")), [{"visit": query}])
        run.send(1, "google_sign_in")
        _, reply = run.reply(60)
        log = run.browser_done()
        run.close()
        check("%s: the command rejects with %s" % (name, expected), (reply or {}).get("error") == expected, reply)
        check("%s: the browser shows the failure page" % name, pages_of(log) == [FAILURE], pages_of(log))


def scenario_cancel_and_second(harness, work):
    run = Harness(harness, work, [])
    run.send(1, "google_sign_in")
    opened = run.wait_browser("opened")
    run.send(2, "google_sign_in")
    _, second = run.reply(10)
    run.send(3, "google_sign_in_cancel")
    replies = [run.reply(10)[1] for _ in range(2)]
    run.send(4, "google_sign_in_cancel")
    _, again = run.reply(10)
    code = run.close()
    check("cancel: the browser was opened once", len(opened) == 1 and len(run.wait_browser("opened", 0)) == 1)
    check("a second sign-in while one waits: in progress",
          second == {"id": 2, "error": "google_signin_in_progress"}, second)
    check("cancel: resolves null and the waiting sign-in ends cancelled",
          sorted(replies, key=lambda r: r["id"]) == [{"id": 1, "error": "google_signin_cancelled"}, {"id": 3, "ok": None}],
          replies)
    check("cancel with nothing pending: null", again == {"id": 4, "ok": None}, again)
    check("cancel: the harness exits 0", code == 0, code)


def scenario_short_limit(harness, work):
    run = Harness(harness, work, [], limit_ms=1500)
    run.send(1, "google_sign_in")
    arrived, reply = run.reply(30)
    opened = run.wait_browser("opened", 10)
    run.close()
    # The limit starts when the browser is asked to open: after the command was sent, and before
    # the browser had started (which takes the desktop's opener a moment).
    since_sent = arrived - run.sent if arrived else -1
    since_opened = arrived - opened[0]["time"] if arrived and opened else 99
    check("a short limit: timeout", (reply or {}).get("error") == "google_signin_timeout", reply)
    check("a short limit: about 1.5 s after the browser was asked to open", since_sent >= 1.5 and since_opened <= 3.5,
          (since_sent, since_opened))


def scenario_silent_connections(harness, work):
    run = Harness(harness, work, [{"silent": 25}, {"visit": "code=after-silence"}])
    run.send(1, "google_sign_in")
    arrived, reply = run.reply(90)
    log = run.browser_done()
    run.close()
    visits = [e for e in log if e["step"] == "visit-start"]
    check("25 idle connections first: the redirect behind them still succeeds",
          (reply or {}).get("ok", {}).get("code") == "after-silence", reply)
    check("25 idle connections first: the browser shows the success page", pages_of(log) == [SUCCESS], pages_of(log))
    # One at a time, 25 idle connections would hold the listener for 25 times their 5 s limit; what
    # is left is chromium's start, slow on a loaded machine.
    took = arrived - visits[0]["time"] if arrived and visits else -1
    check("25 idle connections first: the redirect is served without waiting for them", 0 <= took < 50, took)


def scenario_foreground_browser(harness, work):
    # A browser started fresh stays in the foreground until it is closed, and xdg-open waits for
    # it; this one closes after the page, with a failure status.
    run = Harness(harness, work, [{"visit": "code=foreground"}],
                  extra_env={"SIGNIN_FOREGROUND": "1", "SIGNIN_EXIT_CODE": "3"})
    run.send(1, "google_sign_in")
    _, reply = run.reply(90)
    log = run.browser_done()
    run.close()
    check("a browser in the foreground: the sign-in resolves with the code while it still runs",
          (reply or {}).get("ok", {}).get("code") == "foreground", reply)
    check("a browser in the foreground: it shows the success page", pages_of(log) == [SUCCESS], pages_of(log))
    # Why the listener serves only this user's sockets: meanwhile the state is on a command line.
    shown = [e["processes"] for e in log if e["step"] == "cmdlines"]
    check("a browser in the foreground: xdg-open's URL, with its state, stands on a command line meanwhile",
          bool(shown) and len(shown[0]) > 0, shown)


def scenario_other_user(harness, work, user):
    if user is None:
        check("another local user: skipped, making a user needs root", True)
        return
    run = Harness(harness, work, [{"other-user": user.name, "idle": 25}, {"visit": "code=mine"}])
    run.send(1, "google_sign_in")
    _, reply = run.reply(90)
    log = run.browser_done()
    run.close()
    other = [e for e in log if e["step"] == "other-user"]
    check("another local user holding 25 connections and handing in the read state: the sign-in takes the "
          "browser's code", (reply or {}).get("ok", {}).get("code") == "mine", reply)
    check("another local user: their redirect is closed at once without a reply",
          len(other) == 1 and other[0].get("uid") == user.uid and other[0].get("answer") == ""
          and other[0].get("took", 99) < 2, other)
    check("another local user: the browser shows the success page", pages_of(log) == [SUCCESS], pages_of(log))


class LocalUser:
    """A local user of this test's own, removed at the end however the test ends."""

    PREFIX = "vlm-signin-"

    def __init__(self):
        self.name = "%s%d" % (self.PREFIX, os.getpid())
        self.uid = None
        self._remove_stale()
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                        self.name], check=True, capture_output=True)
        self.uid = pwd.getpwnam(self.name).pw_uid
        atexit.register(self.remove)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _remove_stale(self):
        """Users an interrupted earlier run of this test left (their run's process is gone)."""
        for entry in pwd.getpwall():
            if entry.pw_name.startswith(self.PREFIX):
                number = entry.pw_name[len(self.PREFIX):]
                if number.isdigit() and not os.path.exists("/proc/%s" % number):
                    LocalUser._delete(entry.pw_name, entry.pw_uid)

    @staticmethod
    def _delete(name, uid):
        # Processes of that user are this test's own helpers: ended by their ids first.
        for entry in os.listdir("/proc"):
            try:
                if entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass
        for _ in range(20):
            if subprocess.run(["userdel", name], capture_output=True).returncode in (0, 6):  # 6: no such user
                return
            time.sleep(0.25)

    def remove(self):
        if self.uid is not None:
            LocalUser._delete(self.name, self.uid)
            self.uid = None

    def _on_signal(self, number, _frame):
        self.remove()
        os._exit(128 + number)  # the scenarios' threads are not waited for


def scenario_real_limit(harness, work):
    run = Harness(harness, work, [])
    run.send(1, "google_sign_in")
    arrived, reply = run.reply(120)
    opened = run.wait_browser("opened", 0)
    port = port_of(opened[0]["url"]) if opened else -1
    after = ss_now()
    run.close()
    since_sent = arrived - run.sent if arrived else -1
    since_opened = arrived - opened[0]["time"] if arrived and opened else 999
    check("the real limit: timeout", (reply or {}).get("error") == "google_signin_timeout", reply)
    check("the real limit: 90 s after the browser was asked to open", since_sent >= 90.0 and since_opened <= 93.0,
          (since_sent, since_opened))
    check("the real limit: no listener afterwards", listeners(after, port) == [], after)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--harness", required=True)
    parser.add_argument("--scenarios", choices=["main", "real-limit"], default="main")
    parser.add_argument("--in-namespace", action="store_true")
    args = parser.parse_args()

    if not args.in_namespace:
        # A network namespace with only the loopback interface: the browser can reach nothing else.
        command = "ip link set lo up && exec %s %s --harness %s --scenarios %s --in-namespace" % (
            sys.executable, os.path.abspath(__file__), args.harness, args.scenarios)
        return subprocess.run(["unshare", "--net", "sh", "-c", command]).returncode

    work = tempfile.mkdtemp(prefix="velmara-signin-")
    started = time.time()
    if args.scenarios == "real-limit":
        scenario_real_limit(args.harness, os.path.join(work, "real-limit"))
    else:
        user = LocalUser() if os.geteuid() == 0 else None
        scenarios = [("success", scenario_success), ("wrong-state", scenario_wrong_state_then_right),
                     ("errors", scenario_errors), ("cancel", scenario_cancel_and_second),
                     ("short-limit", scenario_short_limit), ("silent", scenario_silent_connections),
                     ("foreground", scenario_foreground_browser),
                     ("other-user", lambda harness, folder: scenario_other_user(harness, folder, user))]
        # Each scenario has its own harness and listener: they run side by side.
        threads = [threading.Thread(target=run, args=(args.harness, os.path.join(work, name))) for name, run in scenarios]
        try:
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        finally:
            if user:
                user.remove()
    print("took %.1f s" % (time.time() - started))
    if FAILED:
        print("%d checks failed (work folder kept: %s): %s" % (len(FAILED), work, "; ".join(FAILED)))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
