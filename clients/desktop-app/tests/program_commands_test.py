#!/usr/bin/env python3
"""The sign-in and diagnostics commands from the page of the desktop program (its test probe build)
under Xvfb: the page saves a diagnostics bundle through the bridge's raw-body path, and a Google
sign-in goes through the program's URL opener (QDesktopServices, then xdg-open) to the desktop's
default browser, which follows the redirect with Debian's chromium --headless. A second start has
the desktop portal on its session bus (a stand-in, infra/desktop-rig/open_uri_portal.py, started by
D-Bus as the real one is): the URL goes to the portal instead, on no command line, and xdg-open is
used only when the portal cannot open it.

The default browser is the test's own (system_browser.py, registered for http and https through
mimeapps.list in private XDG folders), and the run is in a network namespace with only loopback."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from desktop_host_test import Run, check, js, invoke, results  # noqa: E402

BROWSER = os.path.join(HERE, "..", "google_auth", "tests", "system_browser.py")
PORTAL = os.path.join(HERE, "..", "..", "..", "infra", "desktop-rig", "open_uri_portal.py")
SUCCESS = "You can close this tab and return to Velmara."

# Builds a diagnostics body in the page, as the front-end does, and hands it over as Base64.
SAVE_FROM_PAGE = """(function () {
  var enc = new TextEncoder();
  var files = [["a.wav", new Uint8Array([82, 73, 70, 70, 0, 1, 2, 255])],
               ["manifest.json", enc.encode('{"call":"c-1"}')], ["stats.json", enc.encode("[]")]];
  var header = enc.encode(JSON.stringify({folder: "2024-05-01T10-00-00-000Z-c-1",
    files: files.map(function (f) { return {name: f[0], size: f[1].length}; })}));
  var size = 4 + header.length + files.reduce(function (n, f) { return n + f[1].length; }, 0);
  var body = new Uint8Array(size);
  new DataView(body.buffer).setUint32(0, header.length);
  body.set(header, 4);
  var at = 4 + header.length;
  files.forEach(function (f) { body.set(f[1], at); at += f[1].length; });
  var text = "";
  for (var i = 0; i < body.length; i += 0x8000) text += String.fromCharCode.apply(null, body.subarray(i, i + 0x8000));
  return window.__VELMARA_DESKTOP__.invokeRaw("save_call_diagnostics", btoa(text));
})()"""
SAVE_FROM_PAGE = " ".join(line.strip() for line in SAVE_FROM_PAGE.splitlines())  # a step is one line

# The same kind of body handed over in parts as they are made ({length, parts}), as the front-end
# does: 3 MiB of bytes in one file, in parts of 1 MiB of text that come on later tasks. With
# "fail", the parts stop with an error after the second: the save is refused with that error, the
# host drops what it took in, and nothing is written.
SAVE_IN_PARTS = """(function (folder, fail) {
  var size = 3 * 1048576;
  var header = new TextEncoder().encode(JSON.stringify({folder: folder, files: [{name: "audio.bin", size: size}]}));
  var body = new Uint8Array(4 + header.length + size);
  new DataView(body.buffer).setUint32(0, header.length);
  body.set(header, 4);
  for (var i = 4 + header.length; i < body.length; i++) body[i] = (i * 7919) % 251;
  var text = "";
  for (var j = 0; j < body.length; j += 0x8000) text += String.fromCharCode.apply(null, body.subarray(j, j + 0x8000));
  text = btoa(text);
  var parts = {};
  parts[Symbol.asyncIterator] = async function* () {
    for (var at = 0; at < text.length; at += 1048576) {
      if (fail && at >= 2 * 1048576) throw new Error("the page's encoder stopped");
      await new Promise(function (r) { setTimeout(r, 0); });
      yield text.slice(at, at + 1048576);
    }
  };
  return window.__VELMARA_DESKTOP__.invokeRaw("save_call_diagnostics", {length: text.length, parts: parts});
})"""
SAVE_IN_PARTS = " ".join(line.strip() for line in SAVE_IN_PARTS.splitlines())
SAVED_IN_PARTS = SAVE_IN_PARTS + '("2024-05-01T10-05-00-000Z-c-2", false)'
FAILED_IN_PARTS = SAVE_IN_PARTS + '("2024-05-01T10-06-00-000Z-c-3", true)'

# The body as the front-end hands it over now: a Blob, which the program takes as a download into
# its own folder. With "stray", the page first downloads a Blob of its own under a name that looks
# like a token: the program leaves that download alone. A body of 3 bytes is refused by the
# command's own check.
SAVE_AS_BLOB = """(function (folder, stray) {
  var size = 3 * 1048576;
  var header = new TextEncoder().encode(JSON.stringify({folder: folder, files: [{name: "audio.bin", size: size}]}));
  var body = new Uint8Array(4 + header.length + size);
  new DataView(body.buffer).setUint32(0, header.length);
  body.set(header, 4);
  for (var i = 4 + header.length; i < body.length; i++) body[i] = (i * 7919) % 251;
  if (stray) {
    var link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([body]));
    link.download = "0123456789abcdef0123456789abcdef";
    link.click();
  }
  return window.__VELMARA_DESKTOP__.invokeRaw("save_call_diagnostics", new Blob([folder ? body : body.subarray(0, 3)]));
})"""
SAVE_AS_BLOB = " ".join(line.strip() for line in SAVE_AS_BLOB.splitlines())
SAVED_AS_BLOB = SAVE_AS_BLOB + '("2024-05-01T10-07-00-000Z-c-4", true)'
REFUSED_AS_BLOB = SAVE_AS_BLOB + '("", false)'
# A save the page starts and then leaves behind by reloading, whether its body is still on its way
# or already in; then a save of the new page.
LEFT_AS_BLOB = '(function () { ' + SAVE_AS_BLOB + '("2024-05-01T10-08-00-000Z-c-5", false); return "started"; })()'
AFTER_RELOAD = SAVE_AS_BLOB + '("2024-05-01T10-09-00-000Z-c-6", false)'
# The host's answer to a call the page never made (as the document before a reload made it) comes
# in on the channel's transport; the page goes on, and its next call is answered.
STALE_ANSWER = ('(function () { try { qt.webChannelTransport.onmessage({data: JSON.stringify({type: 10, id: 2147483646, data: null})}); }'
                ' catch (error) { return "threw: " + error; }'
                ' return window.__VELMARA_DESKTOP__.invoke("google_sign_in_cancel", "{}"); })()')


START_SIGN_IN = ("(function(){window.__signIn=null;window.__VELMARA_DESKTOP__.invoke('google_sign_in','{}').then("
                 "function(v){window.__signIn={ok:v}},function(e){window.__signIn={error:String(e)}});return 'started'})()")
SIGN_IN_OUTCOME = ("new Promise(function(r){(function w(n){if(window.__signIn||n>500){r(window.__signIn)}"
                   "else{setTimeout(function(){w(n+1)},20)}})(0)}).then(function(o){if(o&&'error' in o)throw o.error;"
                   "return o&&o.ok})")


def made_audio(folder):
    """The 3 MiB file the page makes for a bundle of this folder: each byte follows from its place in the body."""
    header_length = len(json.dumps({"folder": os.path.basename(folder),
                                    "files": [{"name": "audio.bin", "size": 3 * 1048576}]}, separators=(",", ":")))
    return bytes(((4 + header_length + i) * 7919) % 251 for i in range(3 * 1048576))


def content_of(folder, name):
    path = os.path.join(folder, name)
    return open(path, "rb").read() if os.path.exists(path) else None


def default_browser_folders(folder):
    """XDG folders in which the default handler of http and https is the test's browser."""
    config = os.path.join(folder, "xdg-config")
    data = os.path.join(folder, "xdg-data")
    os.makedirs(config)
    os.makedirs(os.path.join(data, "applications"))
    with open(os.path.join(config, "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=velmara-test-browser.desktop\n"
                "x-scheme-handler/http=velmara-test-browser.desktop\n")
    with open(os.path.join(data, "applications", "velmara-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Velmara test browser\nNoDisplay=true\n"
                "Exec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % os.path.abspath(BROWSER))
    return {"XDG_CONFIG_DIRS": config, "XDG_DATA_DIRS": data + ":/usr/local/share:/usr/share"}


def opened_events(log):
    return [e for e in log if e["step"] == "opened"]


def portal_folders(folder, env):
    """A data folder whose session service file makes D-Bus start the portal stand-in on demand."""
    services = os.path.join(folder, "portal-data", "dbus-1", "services")
    os.makedirs(services)
    with open(os.path.join(services, "org.freedesktop.portal.Desktop.service"), "w") as f:
        f.write("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/bin/python3 %s\n"
                % os.path.abspath(PORTAL))
    return {"XDG_DATA_DIRS": os.path.join(folder, "portal-data") + ":" + env["XDG_DATA_DIRS"]}


def read_jsonl(path):
    return [json.loads(line) for line in open(path)] if os.path.exists(path) else []


def wait_for_done(log_path, count):
    return ("exec for i in $(seq 900); do [ \"$(grep -c '\"step\": \"done\"' %s)\" -ge %d ] && break; sleep 0.1; done"
            % (log_path, count))


AUTH_URL = (r"https://accounts\.google\.com/o/oauth2/v2/auth\?response_type=code&client_id="
            r"123456789012-velmaratest\.apps\.googleusercontent\.com&redirect_uri=http%3A%2F%2F"
            r"127\.0\.0\.1%3A\d+&scope=openid\+email\+profile&code_challenge=[\w-]{43}"
            r"&code_challenge_method=S256&state=([\w-]{43})&nonce=[\w-]{43}&prompt=select_account$")


def portal_run(args, env):
    """Three sign-ins with the portal on the bus: it opens the URL; it cannot (xdg-open does); the
    user dismisses its choice of application."""
    signin = os.path.join(args.work, "portal-browser")
    os.makedirs(signin)
    with open(os.path.join(signin, "plan.json"), "w") as f:
        json.dump([{"visit": "code=by-portal"}], f)
    portal_log = os.path.join(args.work, "portal.jsonl")
    env = dict(env, SIGNIN_WORK=signin, SIGNIN_PLAN=os.path.join(signin, "plan.json"), PORTAL_LOG=portal_log,
               PORTAL_RESPONSES="0,2,1", PORTAL_HANDLER=os.path.abspath(BROWSER))
    env.update(portal_folders(args.work, env))
    browser_log = os.path.join(signin, "browser.jsonl")
    outcomes = [SIGN_IN_OUTCOME + " /*%s*/" % name for name in ("portal", "fallback", "dismissed")]
    steps = ["wait-painted",
             js(START_SIGN_IN), wait_for_done(browser_log, 1), js(outcomes[0]),
             js(START_SIGN_IN), wait_for_done(browser_log, 2), js(outcomes[1]),
             js(START_SIGN_IN), js(outcomes[2]),
             "quit"]
    run = Run(args.probe, args.work, "program-commands-portal", steps, env=env)
    replies = [run.result(outcome) for outcome in outcomes]
    codes = [json.loads(r["ok"]).get("code") if "ok" in r else r for r in replies]
    calls = read_jsonl(portal_log)
    log = read_jsonl(browser_log)
    opened = opened_events(log)
    check("with the portal: the sign-in goes through it, and through xdg-open when it cannot open the URL",
          codes[:2] == ["by-portal", "by-portal"], replies)
    check("with the portal: the user dismissing the portal's choice ends the sign-in as failed",
          replies[2] == {"error": "google_signin_failed"}, replies[2])
    check("with the portal: it is asked three times, each with the authorisation URL and a request token of ours",
          len(calls) == 3 and all(re.match(AUTH_URL, c["uri"]) and c["options"].get("handle_token", "").startswith("velmara")
                                  and c["parent_window"] == "" for c in calls), calls)
    check("with the portal: the browser gets the URL from it without a command line, then from xdg-open",
          [(e["via"], e["url"]) for e in opened] == [("stdin", calls[0]["uri"]), ("argv", calls[1]["uri"])]
          if len(calls) == 3 else False, (opened, calls))
    shown = [e["processes"] for e in log if e["step"] == "cmdlines"]
    check("with the portal: while the sign-in waits, no process shows its state on a command line",
          bool(shown) and shown[0] == [], shown)
    for event in opened:
        try:
            os.killpg(event["worker"], 9)
        except ProcessLookupError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--in-namespace", action="store_true")
    args = parser.parse_args()
    if not args.in_namespace:
        command = "ip link set lo up && exec %s %s --probe %s --work %s --in-namespace" % (
            sys.executable, os.path.abspath(__file__), args.probe, args.work)
        return subprocess.run(["unshare", "--net", "sh", "-c", command]).returncode

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    signin = os.path.join(args.work, "browser")
    os.makedirs(signin)
    with open(os.path.join(signin, "plan.json"), "w") as f:
        json.dump([{"visit": "code=4%2F0Ab+c%2Bd"}], f)
    env = default_browser_folders(args.work)
    env.update(BROWSER=os.path.abspath(BROWSER), SIGNIN_WORK=signin, SIGNIN_PLAN=os.path.join(signin, "plan.json"),
               GOOGLE_OAUTH_DESKTOP_CLIENT_ID="123456789012-velmaratest.apps.googleusercontent.com")
    steps = [
        "wait-painted",
        js(SAVE_FROM_PAGE),
        js(FAILED_IN_PARTS),
        js(SAVED_IN_PARTS),
        js(SAVED_AS_BLOB),
        js(REFUSED_AS_BLOB),
        invoke("save_call_diagnostics"),
        invoke("google_sign_in_cancel"),
        # The sign-in waits for a browser to start and follow the redirect, which can outlast one
        # step's limit on a busy machine: it is started, the browser is waited for, then its
        # outcome is read.
        js(START_SIGN_IN),
        "exec for i in $(seq 900); do grep -q '\"step\": \"done\"' %s && break; sleep 0.1; done"
        % os.path.join(signin, "browser.jsonl"),
        js(SIGN_IN_OUTCOME),
        js(LEFT_AS_BLOB),
        "sleep 300",
        "reload",
        "wait-painted",
        js(AFTER_RELOAD),
        js(STALE_ANSWER),
        "quit",
    ]
    run = Run(args.probe, args.work, "program-commands", steps, env=env)

    saved = run.result(SAVE_FROM_PAGE)
    folder = os.path.join(run.folder, "data", "com.velmara.desktop", "call-diagnostics", "2024-05-01T10-00-00-000Z-c-1")
    check("the page saves a diagnostics bundle: the reply is the new folder's path",
          saved == {"ok": json.dumps(folder)}, saved)

    def content(name):
        return content_of(folder, name)

    check("the bundle's files hold the page's bytes",
          [content("a.wav"), content("manifest.json"), content("stats.json")] ==
          [bytes([82, 73, 70, 70, 0, 1, 2, 255]), b'{"call":"c-1"}', b"[]"],
          sorted(os.listdir(folder)) if os.path.isdir(folder) else "no folder")
    base = os.path.join(run.folder, "data", "com.velmara.desktop", "call-diagnostics")
    failed = run.result(FAILED_IN_PARTS)
    check("a body whose parts stop with an error is refused with that error, and nothing is written",
          failed == {"error": "the page's encoder stopped"} and
          not os.path.exists(os.path.join(base, "2024-05-01T10-06-00-000Z-c-3")), failed)
    in_parts = run.result(SAVED_IN_PARTS)
    folder = os.path.join(base, "2024-05-01T10-05-00-000Z-c-2")
    check("a body handed over in parts is saved whole, after a refused one",
          in_parts == {"ok": json.dumps(folder)} and content_of(folder, "audio.bin") == made_audio(folder), in_parts)
    as_blob = run.result(SAVED_AS_BLOB)
    folder = os.path.join(base, "2024-05-01T10-07-00-000Z-c-4")
    check("a body handed over as a Blob is saved whole, a download of the page's own left alone",
          as_blob == {"ok": json.dumps(folder)} and content_of(folder, "audio.bin") == made_audio(folder), as_blob)
    refused = run.result(REFUSED_AS_BLOB)
    check("a body handed over as a Blob meets the command's own checks",
          refused == {"error": "invalid diagnostics bundle"}, refused)
    incoming = os.path.join(run.folder, "data", "com.velmara.desktop", "incoming-bodies")
    check("nothing is left where the bodies come in", os.listdir(incoming) == [], os.listdir(incoming))
    check("JSON arguments instead of a raw body are refused",
          run.result(invoke("save_call_diagnostics")[9:]) == {"error": "expected a binary diagnostics body"},
          run.result(invoke("save_call_diagnostics")[9:]))
    check("cancel with no sign-in resolves null",
          run.result(invoke("google_sign_in_cancel")[9:]) == {"ok": "null"}, run.result(invoke("google_sign_in_cancel")[9:]))

    after_reload = run.result(AFTER_RELOAD)
    check("a page reloaded during a save leaves nothing where bodies come in, and the new page saves",
          after_reload == {"ok": json.dumps(os.path.join(base, "2024-05-01T10-09-00-000Z-c-6"))} and
          os.listdir(incoming) == [], [after_reload, os.listdir(incoming)])

    stale = run.result(STALE_ANSWER)
    check("an answer to a call the page never made is dropped, and the next call is answered",
          stale == {"ok": "null"}, stale)

    signed = run.result(SIGN_IN_OUTCOME)
    reply = json.loads(signed["ok"]) if "ok" in signed else {}
    check("sign-in through the desktop's default browser resolves with the decoded code",
          reply.get("code") == "4/0Ab c+d" and list(reply) == ["code", "codeVerifier", "redirectUri", "nonce"], signed)
    log = []
    log_path = os.path.join(signin, "browser.jsonl")
    for _ in range(600):  # the browser logs its page once chromium has ended
        log = [json.loads(line) for line in open(log_path)] if os.path.exists(log_path) else []
        if not opened_events(log) or any(e["step"] == "done" for e in log):
            break
        time.sleep(0.1)
    opened = [e["url"] for e in log if e["step"] == "opened"]
    check("the browser got the authorisation URL unchanged",
          len(opened) == 1 and re.match(r"https://accounts\.google\.com/o/oauth2/v2/auth\?response_type=code&client_id="
                                         r"123456789012-velmaratest\.apps\.googleusercontent\.com&redirect_uri=http%3A%2F%2F"
                                         r"127\.0\.0\.1%3A\d+&scope=openid\+email\+profile&code_challenge=[\w-]{43}"
                                         r"&code_challenge_method=S256&state=[\w-]{43}&nonce=[\w-]{43}&prompt=select_account$",
                                         opened[0]) is not None
          and "redirect_uri=" + reply.get("redirectUri", "").replace(":", "%3A").replace("/", "%2F") + "&" in opened[0],
          opened)
    pages = [e["dom"] for e in log if e["step"] == "visit"]
    check("the browser shows the success page", len(pages) == 1 and SUCCESS in pages[0], pages)
    for event in log:
        if event["step"] == "opened":
            try:
                os.killpg(event["worker"], 9)
            except ProcessLookupError:
                pass

    portal_run(args, env)

    failed = [name for name, ok in results if not ok]
    print("%d checks, %d failed" % (len(results), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
