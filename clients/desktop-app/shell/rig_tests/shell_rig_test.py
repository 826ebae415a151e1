#!/usr/bin/python3
"""The desktop shell in the headless desktop rig (infra/desktop-rig): closing to the tray with its
one-time hint, the tray's menu and clicks, quitting, a desktop without a tray, second launches and
deep links, signals, and the tray after a failed update. The program is the test probe build (the
same start-up as velmara-desktop, driven step by step over standard input); second launches use the
program itself.

    shell_rig_test.py --case NAME --probe PROBE --program VELMARA_DESKTOP --work FOLDER
"""

import argparse
import ctypes
import json
import os
import signal
import socket
import stat
import struct
import sys
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "infra",
                                "desktop-rig"))
import desktop_rig  # noqa: E402

WINDOW = "^Velmara$"
DIAL_LINK = "velmara:dial?to=%2B15551234567"
HINT_SUMMARY = "Velmara is still running"
HINT_BODY = ("You&apos;ll keep getting calls. Open Velmara from the notification area; quit it from there or "
             "with File \u203a Quit.")
results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else "\n     " + str(detail)[:3000]), flush=True)


class Probe:
    """The probe build, started in the rig and driven one step at a time."""

    def __init__(self, rig, probe, name="app", profile=None, arguments=(), env=None):
        self.rig = rig
        self.app = rig.start([probe, *arguments], name=name, profile=profile,
                             env=dict({"VELMARA_PROBE_STEPS": "-"}, **(env or {})))
        self.profile = self.app.profile
        self.step("wait-painted")
        self.app.wait_for(lambda line: line.startswith("probe: painted"), 90)
        self.window = rig.wait_window(WINDOW)

    def step(self, text):
        self.app.send(text)

    def js(self, expression):
        """The value of a page expression (a promise is awaited), or {"error": ...}."""
        mark = self.app.mark()
        self.step("js-await " + expression)
        line = self.app.wait_for(lambda l: l.startswith("probe: result "), 30, start=mark)
        answer = json.loads(line[len("probe: result "):])
        return answer["ok"] if "ok" in answer else answer

    def shell_state(self):
        mark = self.app.mark()
        self.step("shell-state")
        line = self.app.wait_for(lambda l: l.startswith("probe: shell-state "), 30, start=mark)
        return dict(pair.split("=") for pair in line.split()[2:])

    def log(self):
        return self.profile.log_text()

    def wait_log(self, text, timeout=15):
        """The log once it holds `text`."""
        return desktop_rig.wait_until(lambda: text in self.log() and self.log(), timeout, "the log line " + text)


def notify_calls(rig):
    return [args for _, args in rig.notifications.calls("Notify")]


def closed_ids(rig):
    return [args[0] for _, args in rig.notifications.calls("CloseNotification")]


def hidden(rig, window):
    return rig.map_state(window) == "IsUnMapped"


def shown_and_focused(rig, window):
    return (rig.map_state(window) == "IsViewable" and "_NET_WM_STATE_HIDDEN" not in rig.net_wm_state(window)
            and rig.active_window() == window)


def iconic(rig, window):
    return rig.wm_state(window) == "Iconic"


def second_launch_frame(arguments, cwd="/"):
    body = json.dumps({"args": arguments, "cwd": cwd}).encode()
    return struct.pack(">I", len(body)) + body


# --- cases ------------------------------------------------------------------------------------------

def close_to_tray(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    rig.screenshot(os.path.join(args.work, "window.png"))
    marker = os.path.join(probe.profile.data_home, "com.velmara.desktop", "close-to-tray-hint-shown")

    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    probe.wait_log("INFO desktop_app_lib: main window closed; Velmara keeps running to take calls")
    desktop_rig.wait_until(lambda: os.path.exists(marker), 10, "the marker file")
    calls = notify_calls(rig)
    check("close hides the window, logs it and keeps the program running", hidden(rig, window) and probe.app.running())
    check("the first close shows one hint notification with its texts, its Open action and the desktop entry",
          len(calls) == 1 and calls[0][3] == HINT_SUMMARY and calls[0][4] == HINT_BODY
          and calls[0][5] == ["default", "Open"] and calls[0][6].get("desktop-entry") == "com.velmara.desktop"
          and calls[0][0] == "Velmara", calls)
    check("the marker file holds 1", open(marker, "rb").read() == b"1")
    hint_id = 1

    item = rig.tray_item()
    item.activate()
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    check("a left click on the tray icon brings the window back, shown and focused", shown_and_focused(rig, window))

    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    time.sleep(0.5)
    check("a second close shows no hint", len(notify_calls(rig)) == 1, notify_calls(rig))

    # The same action sent by another connection on the bus, or for a notification we never showed.
    rig.x("gdbus", "emit", "--session", "--object-path", "/org/freedesktop/Notifications", "--signal",
          "org.freedesktop.Notifications.ActionInvoked", str(hint_id), "'default'")
    rig.notifications.emit("org.freedesktop.Notifications", "ActionInvoked", "us", [hint_id + 41, "default"])
    time.sleep(1)
    check("an action from another connection, or for a notification we never showed, does nothing",
          hidden(rig, window))

    # The hint's default action (a click on the notification), sent by the notification daemon.
    rig.notifications.emit("org.freedesktop.Notifications", "ActionInvoked", "us", [hint_id, "default"])
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    check("clicking the hint brings the window forward", shown_and_focused(rig, window))

    os.remove(marker)
    rig.x("xdotool", "windowminimize", "--sync", str(window))
    desktop_rig.wait_until(lambda: iconic(rig, window), 10, "the window to be minimised")
    item.click_menu("Open Velmara")
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    check("Open in the tray menu brings a minimised window back unminimised and focused",
          shown_and_focused(rig, window) and rig.wm_state(window) == "Normal")
    rig.close_window(window)
    desktop_rig.wait_until(lambda: len(notify_calls(rig)) == 2, 10, "a second hint")
    check("after the marker is removed the next close shows the hint again", len(notify_calls(rig)) == 2)
    replaced = notify_calls(rig)[1][1]
    check("the hint shown again replaces the one shown before", replaced == hint_id, notify_calls(rig)[1])

    menu = item.menu()
    expected = [("Offline: not receiving calls", False, "standard"), ("", True, "separator"),
                ("Open Velmara", True, "standard"), ("", True, "separator"), ("Quit Velmara", True, "standard")]
    check("the tray menu reads the status (disabled), Open Velmara and Quit Velmara",
          [(e["label"], e["enabled"], e["type"]) for e in menu] == expected, menu)
    check("the tooltip names the product and the status",
          item.tooltip()[0] == "Velmara: Offline: not receiving calls", item.tooltip())

    # A caller's text with an ampersand, a line break and a right-to-left override.
    probe.step('tray-incoming "Tom & Jerry\\n\\u202eexe.doc"')
    desktop_rig.wait_until(lambda: item.menu()[0]["label"].startswith("Incoming"), 10, "the status line")
    check("the status line shows the caller's ampersand once and none of its control or direction characters",
          item.menu()[0]["label"] == "Incoming call: Tom & Jerryexe.doc"
          and item.tooltip()[0] == "Velmara: Incoming call: Tom & Jerryexe.doc", (item.menu()[0], item.tooltip()))
    check("the status item cannot be clicked into an action", item.menu()[0]["enabled"] is False)

    # A caller's text with markup: the menu shows it as written; the tooltip goes as an escaped
    # paragraph, which a host that guesses markup (as Qt does) shows as written, never as an image.
    boss = '<b>Boss</b><img src="file:///etc/passwd">'
    probe.step("tray-incoming " + json.dumps(boss))
    desktop_rig.wait_until(lambda: "Boss" in item.menu()[0]["label"], 10, "the status line")
    check("a caller's markup is text in the menu and escaped in the tooltip",
          item.menu()[0]["label"] == "Incoming call: " + boss
          and item.tooltip()[0] == '<p>Velmara: Incoming call: &lt;b&gt;Boss&lt;/b&gt;&lt;img '
                                   'src="file:///etc/passwd"&gt;</p>', (item.menu()[0], item.tooltip()))
    # A caller's text of 2,000 characters with line separators: one line of 128 characters.
    probe.step("tray-incoming " + json.dumps("A\u2028B\u2029" * 1000))
    desktop_rig.wait_until(lambda: item.menu()[0]["label"].startswith("Incoming call: AB"), 10, "the status line")
    shown = "AB" * 63 + "A\u2026"
    check("a long caller text is one line cut to 128 characters ending with an ellipsis",
          item.menu()[0]["label"] == "Incoming call: " + shown and item.tooltip()[0] == "Velmara: Incoming call: " + shown,
          (item.menu()[0], item.tooltip()))

    item.click_menu("Quit Velmara")
    code = probe.app.wait_exit(30)
    log = probe.log()
    check("Quit in the tray menu logs the quit with via=tray and ends with exit code 0",
          code == 0 and "INFO desktop_app_lib: quitting Velmara via=tray" in log, (code, log[-1500:]))
    open_ids = {hint_id} - set(closed_ids(rig))
    check("no notification of ours is left open", not open_ids, rig.notifications.calls())


def no_tray(rig, args):
    probe = Probe(rig, args.probe)
    log = probe.wait_log("no tray icon; closing the window will quit Velmara")
    line = next(l for l in log.splitlines() if "no tray icon" in l)
    check("without a tray host setup logs the missing icon with its error",
          " ERROR desktop_app_lib: no tray icon; closing the window will quit Velmara error=" in line, line)
    rig.screenshot(os.path.join(args.work, "window-without-tray.png"))
    rig.close_window(probe.window)
    code = probe.app.wait_exit(30)
    check("closing the window then ends the program with exit code 0", code == 0, probe.app.tail())
    check("and shows no hint", notify_calls(rig) == [], rig.notifications.calls())


def second_launch(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    listened = probe.js("window.__VELMARA_DESKTOP__.listen('deep-link:new-url', function (payload) {"
                        "(window.__links = window.__links || []).push(JSON.parse(payload)) })")
    check("the page listens for new links", isinstance(listened, int), listened)
    folder = os.path.join(probe.profile.runtime_dir, "com.velmara.desktop")
    socket_path = os.path.join(folder, "instance.sock")
    check("the single-instance folder is private to the user",
          stat.S_IMODE(os.stat(folder).st_mode) == 0o700 and os.path.exists(socket_path),
          oct(os.stat(folder).st_mode))

    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")

    started = time.monotonic()
    second = rig.start([args.program, DIAL_LINK], name="second", profile=probe.profile)
    code = second.wait_exit(30)
    took = time.monotonic() - started
    print("     the second launch ended after %.2f s" % took)
    check("a second launch with a dial link exits with code 0", code == 0, second.tail())
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come forward")
    check("the first window comes forward, shown and focused", shown_and_focused(rig, window))
    rig.screenshot(os.path.join(args.work, "after-second-launch.png"))
    links = desktop_rig.wait_until(lambda: probe.js("window.__links || null"), 10, "the page's links")
    check("the page receives the link as the new-URL event", links == [[DIAL_LINK]], links)
    current = probe.js("window.__VELMARA_DESKTOP__.invoke('deep-link:get-current', '{}')")
    check("the page's current-link query answers the new link", current == json.dumps([DIAL_LINK]), current)
    check("the running instance logs the launch and the second wrote that it handed over",
          "INFO desktop_app_lib: a second launch brings Velmara forward arguments=1" in probe.log()
          and "INFO desktop_app_lib: Velmara is already running; this launch was handed to it" in probe.log(),
          probe.log()[-2000:])
    check("only one program window is shown", len(rig.window_ids(WINDOW, visible_only=True)) == 1,
          rig.window_ids(WINDOW, visible_only=True))

    # Arguments that are no links of the scheme are never passed on.
    third = rig.start([args.program, "--no-sandbox", "/etc/passwd", "https://example.com/"], name="third",
                      profile=probe.profile)
    check("a second launch without links also exits with code 0", third.wait_exit(30) == 0, third.tail())
    time.sleep(0.5)
    check("and hands the page nothing", probe.js("window.__links") == [[DIAL_LINK]], probe.js("window.__links"))

    # A connection from another user: the socket's folder is entered with this user's file-system
    # identity, but the connection carries another effective user id.
    if os.geteuid() == 0:
        outcome = connect_as_other_user(socket_path, second_launch_frame(["velmara:dial?to=666"]))
        probe.wait_log("refused a second-launch connection from another user uid=65534")
        check("a connection from another user id is refused", outcome == "closed without answer", outcome)
    else:
        print("     skipped: the other-user connection needs root")

    # A message of 1 MiB.
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(socket_path)
        s.settimeout(10)
        answer = b""
        try:
            s.sendall(struct.pack(">I", 1 << 20) + b"x" * (1 << 20))
            answer = s.recv(16)
        except (BrokenPipeError, ConnectionResetError):
            pass
    probe.wait_log("WARN desktop_app_lib: refused a second launch reason=a message of 1048576 bytes exceeds 65536 "
                   "bytes")
    check("a 1 MiB message is refused without an answer", answer == b"")
    time.sleep(0.3)
    check("refused connections hand the page nothing and the program runs on",
          probe.js("window.__links") == [[DIAL_LINK]] and probe.app.running())

    probe.step("quit")
    probe.app.wait_exit(30)
    check("the socket is gone after the program ended", not os.path.exists(socket_path))


def connect_as_other_user(path, frame, uid=65534):
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            os.seteuid(uid)
            if libc.setfsuid(0) < 0:
                os._exit(4)
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(path)
                try:
                    s.sendall(frame)
                    code = 0 if s.recv(16) == b"" else 1
                except (BrokenPipeError, ConnectionResetError):
                    code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return {0: "closed without answer", 1: "answered", 3: "could not connect", 4: "setfsuid failed"}.get(
        os.waitstatus_to_exitcode(status), status)


def signal_exit(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    stored = probe.js("(function(){localStorage.setItem('velmara.rig-test', 'kept-' + location.host);"
                      "return localStorage.getItem('velmara.rig-test')})()")
    # A slow notification server: its answer to Notify takes a second.
    rig.notifications.add_method("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                                 "import time\ntime.sleep(1)\nret = self.next_id\nself.next_id += 1")
    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    rig.tray_item().activate()
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    check("the window answers while the notification server has not answered yet",
          len(rig.notifications.calls("CloseNotification")) == 0 and shown_and_focused(rig, window))
    probe.app.signal(signal.SIGTERM)
    code = probe.app.wait_exit(30)
    log = probe.log()
    check("SIGTERM logs the quit with via=signal and ends with exit code 0",
          code == 0 and "INFO desktop_app_lib: quitting Velmara via=signal" in log, (code, log[-1500:]))
    check("the hint, shown while the program was quitting, is closed once the server names it",
          len(notify_calls(rig)) == 1 and closed_ids(rig) == [1], rig.notifications.calls())

    again = Probe(rig, args.probe, name="again", profile=probe.profile)
    kept = again.js("localStorage.getItem('velmara.rig-test')")
    check("a value the page stored just before SIGTERM is there at the next start",
          stored == "kept-localhost" and kept == stored, (stored, kept))
    again.app.signal(signal.SIGHUP)
    code = again.app.wait_exit(30)
    check("SIGHUP ends the program the same way", code == 0 and again.log().count("quitting Velmara via=signal") == 2,
          (code, again.log()[-800:]))


def failed_update(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    item = rig.tray_item()
    # The update's preparation withdraws everything the shell shows, the tray icon included.
    probe.step("update-prepare")
    desktop_rig.wait_until(lambda: not rig.name_has_owner(item.service), 10, "the tray icon to go")
    rig.close_window(window)
    desktop_rig.wait_until(lambda: iconic(rig, window), 10, "the window to be minimised")
    probe.wait_log("the tray icon cannot be reached; the main window was minimised instead of hidden")
    check("with the icon hidden for an update, close minimises the window instead of hiding it",
          iconic(rig, window) and probe.app.running() and notify_calls(rig) == [])

    # The install failed: the icon comes back, and close hides to it again.
    registrations = len(rig.watcher.calls("RegisterStatusNotifierItem"))
    probe.step("update-failed")
    desktop_rig.wait_until(lambda: len(rig.watcher.calls("RegisterStatusNotifierItem")) > registrations, 10,
                           "the icon to register again")
    item = rig.tray_item()
    check("after the failed update the icon is back with its menu", item.menu()[2]["label"] == "Open Velmara")
    item.activate()
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    check("and close hides the window to the tray again with the hint", hidden(rig, window) and
          len(notify_calls(rig)) == 1)

    # The tray host goes away (its panel quit): close minimises instead of leaving no way back.
    item.activate()
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come back")
    rig.stop_watcher()
    desktop_rig.wait_until(lambda: probe.shell_state()["tray-usable"] == "0", 10, "the shell to see the host gone")
    rig.close_window(window)
    desktop_rig.wait_until(lambda: iconic(rig, window), 10, "the window to be minimised")
    check("when the tray host went away, close minimises the window", iconic(rig, window) and probe.app.running())
    probe.step("quit")
    check("the program ends normally", probe.app.wait_exit(30) == 0)


CASES = {
    "close_to_tray": (close_to_tray, {}),
    "no_tray": (no_tray, {"tray": False}),
    "second_launch": (second_launch, {}),
    "signal_exit": (signal_exit, {}),
    "failed_update": (failed_update, {}),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--probe", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    desktop_rig.enter_session()
    case, options = CASES[args.case]
    args.work = os.path.join(args.work, args.case)
    try:
        with desktop_rig.DesktopRig(args.work, **options) as rig:
            case(rig, args)
    except Exception:  # a wait that timed out, a missing line: the case fails with its story
        check("the case ran to its end", False, traceback.format_exc())
    failed = sum(1 for _, ok in results if not ok)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
