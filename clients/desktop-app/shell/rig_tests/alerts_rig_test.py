#!/usr/bin/python3
"""The application menu, its reload guard and shortcut bindings, and the incoming-call alerts, in the
headless desktop rig (infra/desktop-rig). The program is the test probe build, driven step by step;
the page's side (its reports, its bindings, its listener for the notification's actions) is played
through the probe's page-script step, as the front-end would do it.

    alerts_rig_test.py --case NAME --probe PROBE --work FOLDER
"""

import argparse
import json
import os
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "infra", "desktop-rig"))
sys.path.insert(0, HERE)
import desktop_rig  # noqa: E402
from shell_rig_test import Probe, check, hidden, iconic, notify_calls, results, shown_and_focused  # noqa: E402

ARROW = "\u2192"
RELOADING = "INFO desktop_app_lib::menu: reloading desktop frontend via=View %s Reload" % ARROW
FORCE_WARNING = ("WARN desktop_app_lib::menu: force-reloading desktop frontend (View %s Force Reload); mid-call guard "
                 "bypassed" % ARROW)
FORCE_RELOADING = "INFO desktop_app_lib::menu: reloading desktop frontend via=View %s Force Reload" % ARROW
REFUSED = "WARN desktop_app_lib::menu: ignoring View %s Reload while a call is active reason=" % ARROW
CALLER = "Ada <Lovelace> & Co"
NOTIFICATIONS = "org.freedesktop.Notifications"


# --- the page's side ----------------------------------------------------------------------------------

def invoke(probe, command, arguments):
    """The page's invocation of a program command: {"ok": reply text} or {"error": text}."""
    answer = probe.js("window.__VELMARA_DESKTOP__.invoke(%s, %s).then(function (r) { return {ok: r} },"
                      " function (e) { return {error: String(e)} })" % (json.dumps(command),
                                                                            json.dumps(json.dumps(arguments))))
    return answer


def report(probe, call_active=False, incoming=None, line="ready"):
    state = {"callActive": call_active, "incoming": incoming, "line": line}
    answer = invoke(probe, "report_softphone_state", {"state": state})
    check("the report %s is taken" % json.dumps(state), answer == {"ok": "null"}, answer)


def ringing(call_id, caller=CALLER):
    return {"callId": call_id, "caller": caller}


def listen_for_actions(probe):
    probe.js("window.__VELMARA_DESKTOP__.listen('incoming-call-action', function (payload) {"
             "(window.__actions = window.__actions || []).push(payload) })")


def page_actions(probe):
    return probe.js("window.__actions || []")


def menu(probe):
    """The menu bar's items: {(title, text): (shortcut, enabled)}."""
    mark = probe.app.mark()
    probe.step("menu")
    probe.step("sleep 1")
    probe.app.wait_for(lambda l: l == "probe: step sleep 1", 30, start=mark)
    items = {}
    for line in probe.app.lines[mark:]:
        if line.startswith("probe: menu "):
            title, text, shortcut, state = line[len("probe: menu "):].split("|")
            items[(title, text)] = (shortcut, state == "enabled")
    return items


def press(rig, probe, keys):
    """Keys pressed by a person with the page focused."""
    mark = probe.app.mark()
    probe.step("focus-page")
    probe.step("sleep 1")
    probe.app.wait_for(lambda l: l == "probe: step sleep 1", 30, start=mark)
    rig.x("xdotool", "key", "--clearmodifiers", keys)


def log_page_keys(probe):
    """The page notes the control chords it receives (window.__keys) and marks its document."""
    probe.js("(function () { window.__keys = []; window.__mark = 'kept';"
             "if (!window.__keyLog) window.addEventListener('keydown', window.__keyLog = function (e) {"
             "if (e.ctrlKey && !/^(Control|Shift|Alt|Meta)/.test(e.code))"
             "window.__keys.push((e.shiftKey ? 'Shift+' : '') + e.code) }, true); return true })()")


def reloaded_since(probe, mark):
    return any(l.startswith("probe: load-finished") for l in probe.app.lines[mark:])


def notifications_of_calls(rig):
    return [args for args in notify_calls(rig) if args[3] == "Incoming call"]


def last_id(rig):
    """The id the mock gave the newest notification: it numbers new ones 1, 2, ... in order (the hint
    is 1), and a Notify that replaces one keeps that one's id."""
    return len([args for args in notify_calls(rig) if args[1] == 0])


def closed_ids(rig):
    return [args[0] for _, args in rig.notifications.calls("CloseNotification")]


def demands_attention(rig, window):
    return "_NET_WM_STATE_DEMANDS_ATTENTION" in rig.net_wm_state(window)


# --- cases --------------------------------------------------------------------------------------------

def menu_reload(rig, args):
    probe = Probe(rig, args.probe, env={"VELMARA_PROBE_NATIVE_RINGING": "1"})
    window = probe.window
    items = menu(probe)
    check("the menu bar holds File, Edit, View, Window and Help with their items", list(items) == [
        ("File", "Close Window"), ("File", "Quit Velmara"), ("Edit", "Undo"), ("Edit", "Redo"), ("Edit", "Cut"),
        ("Edit", "Copy"), ("Edit", "Paste"), ("Edit", "Select All"), ("View", "Reload"), ("View", "Force Reload"),
        ("Window", "Minimize"), ("Window", "Maximize"), ("Window", "Close Window"), ("Help", "About Velmara")], items)
    check("View holds Reload (Ctrl+R) and Force Reload (Ctrl+Shift+R)",
          items[("View", "Reload")] == ("Ctrl+R", True) and items[("View", "Force Reload")] == ("Ctrl+Shift+R", True),
          items)
    # What a person sees: the View menu opened with the mouse.
    rig.x("xdotool", "mousemove", "--window", str(window), "97", "10", "click", "1")
    time.sleep(1)
    rig.screenshot(os.path.join(args.work, "view-menu.png"))
    rig.x("xdotool", "key", "Escape")

    # The page's own chords reach the page; copy and paste work in its fields.
    log_page_keys(probe)
    probe.js("(function () { var box = document.createElement('div'); box.style.cssText = 'position:fixed;top:8px;left:8px;z-index:99';"
             "box.innerHTML = '<input id=rig-a value=\"hello rig\"> <input id=rig-b>';"
             "document.body.appendChild(box); return true })()")
    mark = probe.app.mark()
    for keys in ("ctrl+k", "ctrl+slash"):
        press(rig, probe, keys)
    keys = desktop_rig.wait_until(lambda: len(probe.js("window.__keys")) >= 2 and probe.js("window.__keys"), 10,
                                  "the page's keys")
    check("Ctrl+K and Ctrl+/ reach the page", keys == ["KeyK", "Slash"], keys)
    # Keys travel through X, the toolkit and the renderer while the page's script steps take another
    # way: each key's effect is waited for before the next step, or a loaded machine reorders them.
    probe.js("(function () { var a = document.getElementById('rig-a'); window.__copied = false;"
             "a.addEventListener('copy', function () { window.__copied = true }); a.focus(); return true })()")
    rig.x("xdotool", "key", "--clearmodifiers", "ctrl+a")
    desktop_rig.wait_until(lambda: probe.js("(function () { var a = document.getElementById('rig-a');"
                                            "return a.selectionStart === 0 && a.selectionEnd === a.value.length })()"),
                           10, "the field's text to be selected")
    rig.x("xdotool", "key", "--clearmodifiers", "ctrl+c")
    desktop_rig.wait_until(lambda: probe.js("window.__copied"), 10, "the copy")
    probe.js("(document.getElementById('rig-b').focus(), true)")
    rig.x("xdotool", "key", "--clearmodifiers", "ctrl+v")
    pasted = desktop_rig.wait_until(lambda: probe.js("document.getElementById('rig-b').value"), 10, "the paste")
    check("copy and paste work in the page's fields", pasted == "hello rig", pasted)
    check("and none of these chords reloaded the page", not reloaded_since(probe, mark)
          and probe.js("window.__mark") == "kept")

    # Ctrl+R with the page focused reloads through the menu.
    mark = probe.app.mark()
    press(rig, probe, "ctrl+r")
    probe.app.wait_for(lambda l: l.startswith("probe: load-finished"), 30, start=mark)
    probe.wait_log(RELOADING)
    check("Ctrl+R reloads the page with its log line", probe.js("window.__mark") is None and RELOADING in probe.log())
    rig.screenshot(os.path.join(args.work, "after-reload.png"))

    # A call reported by the page: Reload is disabled, and Ctrl+R is refused with the page's reason,
    # which the page hears so that it can say why.
    report(probe, call_active=True)
    check("during the page's call Reload is disabled", menu(probe)[("View", "Reload")] == ("Ctrl+R", False))
    log_page_keys(probe)
    probe.js("window.__VELMARA_DESKTOP__.listen('reload-refused', function (payload) {"
             "(window.__refusals = window.__refusals || []).push(payload) })")
    mark = probe.app.mark()
    press(rig, probe, "ctrl+r")
    probe.wait_log(REFUSED + "webview reported an active call")
    time.sleep(1.5)
    check("Ctrl+R during the page's call is refused with the page's reason and does not reload",
          not reloaded_since(probe, mark) and probe.js("window.__mark") == "kept", probe.log()[-800:])
    refusals = probe.js("window.__refusals || []")
    check("the page hears the refusal with its reason",
          refusals == ['{"reason":"webview reported an active call"}'], refusals)
    report(probe, call_active=False)
    check("after the call Reload is enabled again", menu(probe)[("View", "Reload")] == ("Ctrl+R", True))

    # Bindings: null removes both accelerators; Ctrl+R then goes to the page.
    answer = invoke(probe, "apply_shortcut_bindings", {"bindings": [
        {"id": "view.reload", "accelerator": None}, {"id": "view.force-reload", "accelerator": None}]})
    items = menu(probe)
    check("bindings set to null remove both accelerators and keep the items",
          answer == {"ok": "null"} and items[("View", "Reload")] == ("", True)
          and items[("View", "Force Reload")] == ("", True), (answer, items))
    log_page_keys(probe)
    mark = probe.app.mark()
    press(rig, probe, "ctrl+r")
    keys = desktop_rig.wait_until(lambda: probe.js("window.__keys"), 10, "the page's keys")
    time.sleep(1)
    check("with no accelerator Ctrl+R no longer reloads and reaches the page",
          keys == ["KeyR"] and not reloaded_since(probe, mark) and probe.log().count(RELOADING) == 1, keys)
    answer = invoke(probe, "apply_shortcut_bindings", {"bindings": [
        {"id": "view.reload", "accelerator": "CmdOrCtrl+R"}, {"id": "view.zoom", "accelerator": None}]})
    check("a request naming an unknown id is refused and changes nothing",
          answer == {"error": "unknown shortcut id 'view.zoom'"} and menu(probe)[("View", "Reload")] == ("", True),
          answer)
    answer = invoke(probe, "apply_shortcut_bindings", {"bindings": [
        {"id": "view.reload", "accelerator": "Ctrl+Alt+Hyper"}]})
    check("an accelerator the parser does not read is refused with its reason and changes nothing",
          answer == {"error": "invalid accelerator for 'view.reload': Ctrl+Alt+Hyper (unknown key name \"Hyper\")"}
          and menu(probe)[("View", "Reload")] == ("", True), answer)
    answer = invoke(probe, "apply_shortcut_bindings", {"bindings": [
        {"id": "view.reload", "accelerator": "CmdOrCtrl+R"}, {"id": "view.force-reload", "accelerator": "CmdOrCtrl+Shift+R"},
        {"id": "app.omnibar", "accelerator": "CmdOrCtrl+K"}]})
    items = menu(probe)
    check("the defaults sent again give both items their accelerators back",
          answer == {"ok": "null"} and items[("View", "Reload")] == ("Ctrl+R", True)
          and items[("View", "Force Reload")] == ("Ctrl+Shift+R", True), (answer, items))

    # The native call core ringing (a test double of the line): Ctrl+R is refused with its reason.
    state = desktop_rig.wait_until(
        lambda: invoke(probe, "current_state", {}).get("ok") == '"Ringing"' and "Ringing", 15, "the native core to ring")
    log_page_keys(probe)
    mark = probe.app.mark()
    press(rig, probe, "ctrl+r")
    probe.wait_log(REFUSED + "native SIP call core has an active call")
    time.sleep(1.5)
    check("with the native call core ringing Ctrl+R is refused with the core's reason and does not reload",
          state == "Ringing" and not reloaded_since(probe, mark) and probe.js("window.__mark") == "kept")

    # Force Reload goes past the guard, with its warning first.
    mark = probe.app.mark()
    press(rig, probe, "ctrl+shift+r")
    probe.app.wait_for(lambda l: l.startswith("probe: load-finished"), 30, start=mark)
    log = probe.wait_log(FORCE_RELOADING)
    check("Ctrl+Shift+R reloads during the call, after its warning",
          log.index(FORCE_WARNING) < log.index(FORCE_RELOADING) and probe.js("window.__mark") is None)
    probe.step("quit")
    check("the program ends normally", probe.app.wait_exit(30) == 0)


def incoming_call(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    listen_for_actions(probe)
    item = rig.tray_item()
    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")

    # A call rings while the window is hidden.
    report(probe, incoming=ringing("call-A"))
    desktop_rig.wait_until(lambda: iconic(rig, window) and demands_attention(rig, window), 10,
                           "the window to come back minimised and asking for attention")
    check("the hidden window comes back minimised (iconic) and demands attention",
          iconic(rig, window) and demands_attention(rig, window), rig.net_wm_state(window))
    calls = desktop_rig.wait_until(lambda: notifications_of_calls(rig), 10, "the call's notification")
    check("one notification for the call", len(calls) == 1, calls)
    app_name, replaces, icon, summary, body, actions, hints, timeout = calls[0]
    check("it reads Incoming call with the caller escaped for a markup server",
          (app_name, replaces, summary, body) == ("Velmara", 0, "Incoming call", "Ada &lt;Lovelace&gt; &amp; Co"),
          calls[0])
    check("it offers Open, Accept and Decline", actions == ["default", "Open", "accept", "Accept", "decline", "Decline"],
          actions)
    check("it is critical, silent, never expires and names the desktop entry",
          hints == {"urgency": 2, "suppress-sound": True, "desktop-entry": "com.velmara.desktop"} and timeout == 0
          and icon == "com.velmara.desktop", (hints, timeout, icon))
    status = desktop_rig.wait_until(lambda: item.menu()[0]["label"].startswith("Incoming") and item.menu()[0]["label"],
                                    10, "the tray status")
    check("the tray reads Incoming call with the caller", status == "Incoming call: " + CALLER
          and item.tooltip()[0] == "Velmara: Incoming call: " + CALLER, (status, item.tooltip()))
    id_a = last_id(rig)

    # The same call reported again with another caller text (its contact's name came): the
    # notification on screen is updated in place, and no second one is raised.
    report(probe, incoming=ringing("call-A", "Ada Lovelace"))
    desktop_rig.wait_until(lambda: item.menu()[0]["label"] == "Incoming call: Ada Lovelace", 10, "the new caller")
    calls = desktop_rig.wait_until(lambda: len(notifications_of_calls(rig)) == 2 and notifications_of_calls(rig), 10,
                                   "the call's notification to be updated")
    time.sleep(0.5)
    calls = notifications_of_calls(rig)
    check("the same call id with a new caller updates its notification in place and raises no second one",
          len(calls) == 2 and calls[1][1] == id_a and calls[1][4] == "Ada Lovelace" and last_id(rig) == id_a, calls)

    # Actions that are not the notification daemon's, or for notifications we never made, do nothing.
    rig.x("dbus-send", "--session", "--type=signal", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications.ActionInvoked", "uint32:%d" % id_a, "string:accept")
    rig.notifications.emit(NOTIFICATIONS, "ActionInvoked", "us", [id_a + 40, "accept"])
    time.sleep(1)
    check("Accept sent by another bus connection, or for an id never shown, does nothing",
          page_actions(probe) == [] and iconic(rig, window), page_actions(probe))

    # Accept from the notification daemon: the window comes forward and the page hears it.
    rig.notifications.emit(NOTIFICATIONS, "ActionInvoked", "us", [id_a, "accept"])
    desktop_rig.wait_until(lambda: shown_and_focused(rig, window), 10, "the window to come forward")
    received = desktop_rig.wait_until(lambda: page_actions(probe), 10, "the page's action")
    check("Accept shows the window and the page receives the accept for the call",
          [json.loads(p) for p in received] == [{"action": "accept", "callId": "call-A"}]
          and not demands_attention(rig, window), received)

    # The call stops ringing: its notification closes; the window the user took up stays.
    report(probe, call_active=True)
    desktop_rig.wait_until(lambda: id_a in closed_ids(rig), 10, "the notification to close")
    check("when the call stops ringing its notification is closed and the window stays",
          closed_ids(rig) == [id_a] and shown_and_focused(rig, window), rig.notifications.calls())
    report(probe)

    # Ringing while the user looks at the window: the log line only.
    before = len(notify_calls(rig))
    newest = last_id(rig)  # the ids of the notifications below follow it in order
    report(probe, incoming=ringing("call-F"))
    probe.wait_log("incoming call ringing; raising native alert call_id=call-F")
    time.sleep(0.5)
    check("a call ringing while the window is focused is only logged",
          len(notify_calls(rig)) == before and not demands_attention(rig, window) and shown_and_focused(rig, window))
    report(probe)

    # Hidden again: call B rings and is replaced by call C before anyone answers.
    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    report(probe, incoming=ringing("call-B", "Bo"))
    desktop_rig.wait_until(lambda: len(notify_calls(rig)) == before + 1, 10, "call B's notification")
    id_b = newest + 1
    report(probe, incoming=ringing("call-C", "Cy"))
    desktop_rig.wait_until(lambda: len(notify_calls(rig)) == before + 2, 10, "call C's notification")
    order = [(name, args[0] if name == "CloseNotification" else args[4]) for name, args in rig.notifications.calls()
             if name in ("Notify", "CloseNotification")][-2:]
    check("call B replaced by call C: B's notification closes before C's is shown",
          order == [("CloseNotification", id_b), ("Notify", "Cy")], order)

    # Decline: the page hears it; the window is not brought forward.
    id_c = newest + 2
    rig.notifications.emit(NOTIFICATIONS, "ActionInvoked", "us", [id_c, "decline"])
    desktop_rig.wait_until(lambda: len(page_actions(probe)) == 2, 10, "the page's decline")
    check("Decline reaches the page and leaves the window minimised",
          json.loads(page_actions(probe)[1]) == {"action": "decline", "callId": "call-C"} and iconic(rig, window))

    # C stops ringing untouched: the window the alert brought back is hidden again.
    report(probe)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be hidden again")
    probe.wait_log("INFO desktop_app_lib::alerts: hiding the window the incoming call alert reopened")
    check("when an untouched call stops ringing the window is hidden again, its attention and notification gone",
          hidden(rig, window) and id_c in closed_ids(rig) and not demands_attention(rig, window))

    # A slow notification server: the call stops before Notify answers; its id is closed on arrival.
    rig.notifications.add_method(NOTIFICATIONS, "Notify", "susssasa{sv}i", "u",
                                 "import time\ntime.sleep(1)\nret = self.next_id\nself.next_id += 1")
    report(probe, incoming=ringing("call-D", "Di"))
    report(probe)
    id_d = newest + 3
    desktop_rig.wait_until(lambda: id_d in closed_ids(rig), 10, "the late notification to be closed")
    check("a notification whose call stopped before the server answered is closed as soon as its id arrives",
          id_d in closed_ids(rig))

    # Still slow: call G is replaced by call H before the server has said G's id. H's notification
    # waits until G's is closed, so the two are never on screen together.
    report(probe, incoming=ringing("call-G", "Gil"))
    report(probe, incoming=ringing("call-H", "Hal"))
    id_g, id_h = newest + 4, newest + 5
    desktop_rig.wait_until(lambda: len(notify_calls(rig)) == before + 5, 10, "call H's notification")
    order = [(name, args[0] if name == "CloseNotification" else args[4]) for name, args in rig.notifications.calls()
             if name in ("Notify", "CloseNotification")][-3:]
    check("call G replaced by call H while G's id is on its way: G's notification closes before H's is shown",
          order == [("Notify", "Gil"), ("CloseNotification", id_g), ("Notify", "Hal")], order)
    report(probe)
    desktop_rig.wait_until(lambda: id_h in closed_ids(rig), 10, "call H's notification to close")

    # An update about to replace the program: every notification closes and the icon goes.
    report(probe, incoming=ringing("call-E", "Eve"))
    id_e = newest + 6
    desktop_rig.wait_until(lambda: len(notify_calls(rig)) == before + 6 and iconic(rig, window), 10,
                           "call E's notification")
    answer = invoke(probe, "prepare_for_update_exit", {})
    desktop_rig.wait_until(lambda: id_e in closed_ids(rig), 10, "the notification to close")
    desktop_rig.wait_until(lambda: not rig.name_has_owner(item.service), 10, "the tray icon to go")
    check("prepare_for_update_exit closes every notification, stops the attention request and hides the icon",
          answer == {"ok": "null"} and id_e in closed_ids(rig) and not demands_attention(rig, window), answer)
    probe.step("quit")
    check("the program ends normally", probe.app.wait_exit(30) == 0)
    # New notifications are numbered in order; one that replaced another kept that one's id.
    new = [n for n in notify_calls(rig) if n[1] == 0]
    call_ids = {i + 1 for i, n in enumerate(new) if n[3] == "Incoming call"}
    check("no call notification is left open", call_ids <= set(closed_ids(rig)), (call_ids, closed_ids(rig)))


def no_actions(rig, args):
    probe = Probe(rig, args.probe)
    window = probe.window
    rig.close_window(window)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be unmapped")
    report(probe, incoming=ringing("call-A"))
    calls = desktop_rig.wait_until(lambda: notifications_of_calls(rig), 10, "the call's notification")
    desktop_rig.wait_until(lambda: iconic(rig, window) and demands_attention(rig, window), 10,
                           "the window to come back minimised and asking for attention")
    check("a server without actions gets a notification without buttons, its body as plain text",
          len(calls) == 1 and calls[0][5] == [] and calls[0][4] == CALLER, calls)
    check("and the window still comes back minimised asking for attention",
          iconic(rig, window) and demands_attention(rig, window))
    report(probe)
    desktop_rig.wait_until(lambda: hidden(rig, window), 10, "the window to be hidden again")
    check("the stop closes the notification and hides the window again", len(closed_ids(rig)) == 1)
    probe.step("quit")
    check("the program ends normally", probe.app.wait_exit(30) == 0)


CASES = {
    "menu_reload": (menu_reload, {}),
    "incoming_call": (incoming_call, {}),
    "no_actions": (no_actions, {"capabilities": "body"}),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--probe", required=True)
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
