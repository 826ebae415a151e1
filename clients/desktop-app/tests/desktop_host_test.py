#!/usr/bin/env python3
"""Runs the desktop program (its test probe build) under Xvfb with a private D-Bus session and
checks what a person would see and what the page can do: the window, the embedded front-end, the
bridge and its refusals, navigation, the content policy, permissions and the log file.

Every page the tests load is served from the program itself or from a server on 127.0.0.1."""

import argparse
import http.server
import json
import os
import re
import shutil
import socketserver
import stat
import subprocess
import sys
import threading

APP = "velmara-app://localhost"
START_LINE = "Velmara desktop shell starting \u2014 logging to $XDG_STATE_HOME/Velmara/logs"
WINDOW = "xdotool search --onlyvisible --name '^Velmara$' | head -n 1"

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else "\n     " + str(detail)[:2000]), flush=True)


class Run:
    """One start of the program with a list of steps; keeps its output lines."""

    def __init__(self, probe, work, name, steps, env=None, switches="", arguments=(), cwd=None):
        self.folder = os.path.join(work, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        if cwd:
            os.makedirs(cwd, exist_ok=True)
        steps_file = os.path.join(self.folder, "steps.txt")
        with open(steps_file, "w") as f:
            f.write("\n".join(steps) + "\n")
        environment = dict(os.environ)
        environment.update({
            "XDG_STATE_HOME": os.path.join(self.folder, "state"),
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.folder, "runtime"),
            "VELMARA_PROBE_STEPS": steps_file,
            "VELMARA_PROBE_SWITCHES": switches,
        })
        os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700)
        environment.pop("VELMARA_LOG", None)
        if os.geteuid() == 0:
            # Chromium refuses to run its sandbox as root; test machines run as root.
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        environment.update(env or {})
        command = ["xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", "dbus-run-session", "--", probe, *arguments]
        completed = subprocess.run(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   timeout=240, text=True, errors="replace", cwd=cwd)
        self.output = completed.stdout
        self.code = completed.returncode
        self.lines = [l[len("probe: "):] for l in self.output.splitlines() if l.startswith("probe: ")]
        with open(os.path.join(self.folder, "output.txt"), "w") as f:
            f.write(self.output)

    def after(self, step):
        """The output lines that the given step printed (up to the next step)."""
        out, inside = [], False
        for line in self.lines:
            if line.startswith("step "):
                if inside:
                    break
                inside = line == "step " + step
                continue
            if inside:
                out.append(line)
        return out

    def result(self, expression):
        for line in self.after("js-await " + expression):
            if line.startswith("result "):
                return json.loads(line[len("result "):])
        return {"missing": self.tail()}

    def tail(self):
        return "\n".join(self.output.splitlines()[-30:])


def js(expression):
    return "js-await " + expression


def invoke(name, args="{}"):
    return js("window.__VELMARA_DESKTOP__.invoke(%s, %s)" % (json.dumps(name), json.dumps(args)))


ROOT_RENDERED = "[document.getElementById('root').childElementCount > 0, document.title, location.pathname]"
THEME = "document.documentElement.getAttribute('data-theme')"
TIMER_TICKS = ("new Promise(function(r){var n=0;var t=setInterval(function(){n++},50);"
               "setTimeout(function(){clearInterval(t);r([n,document.visibilityState])},2000)})")
MICROPHONE = ("navigator.mediaDevices.getUserMedia({audio:true}).then(function(s){"
              "var n=s.getAudioTracks().length;s.getTracks().forEach(function(t){t.stop()});return 'granted '+n},"
              "function(e){return 'refused '+e.name})")
LISTEN = ("window.__VELMARA_DESKTOP__.listen('core-event', function(){}).then(function(id){"
          "return window.__VELMARA_DESKTOP__.unlisten('core-event', id).then(function(){return typeof id})})")
CLICK_LINK = ("(function(u){var a=document.createElement('a');a.href=u;document.body.appendChild(a);a.click();"
              "return new Promise(function(r){setTimeout(function(){r(location.href)},800)})})")
PLACE_LINK = ("(function(u){var old=document.getElementById('probe-link');if(old)old.remove();"
              "var a=document.createElement('a');a.href=u;a.textContent='link';a.id='probe-link';"
              "a.style.cssText='position:fixed;left:0;top:0;width:200px;height:100px;display:block;z-index:99999';"
              "document.body.appendChild(a);return a.href})")
USER_CLICK = "exec %s | xargs -I{} xdotool mousemove --window {} 60 40 click 1" % ("xdotool search --onlyvisible --name '^Velmara$' | head -n 1")
SCRIPT_NAVIGATION = ("(function(u){location.href=u;"
                     "return new Promise(function(r){setTimeout(function(){r(location.href)},800)})})")
SCRIPT_NEW_WINDOW = ("(function(u){var a=document.createElement('a');a.href=u;a.target='_blank';"
                     "document.body.appendChild(a);a.click();return 'clicked'})")
# Leaves the page from a timer, so the step's own answer is not lost with the page.
LEAVE_PAGE = "(function(u){setTimeout(function(){location.href=u},0);return 'leaving'})"
LEFT_FOR = ("about:blank", "about:blank?x", "about:srcdoc")
FOREIGN_ANSWER = ("new Promise(function(r){(function w(n){if(window.answer||n>300){r([window.answer||null,"
                  "typeof window.__VELMARA_DESKTOP__])}else{setTimeout(function(){w(n+1)},20)}})(0)})")

FOREIGN_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Other origin</title>
<script src="velmara-app://localhost/qwebchannel.js"></script></head><body><p>another site</p><script>
// Speaks to the channel directly, as a hostile page would, without the application's script.
new QWebChannel(qt.webChannelTransport, function (channel) {
  var host = channel.objects.velmaraHost;
  host.replied.connect(function (id, ok, text) { window.answer = {id: id, ok: ok, text: text}; });
  host.invoke(41, "app:version", "{}");
});
</script></body></html>
"""
# Another site showing the application in a frame of its own (what frame-ancestors 'none' forbids).
FRAMED_PATH = "/probe/framed"
FRAMING_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Framing</title></head><body>
<iframe src="velmara-app://localhost%s" width="600" height="400"></iframe></body></html>
""" % FRAMED_PATH


def serve_foreign_page(folder):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "foreign.html"), "w") as f:
        f.write(FOREIGN_PAGE)
    with open(os.path.join(folder, "framing.html"), "w") as f:
        f.write(FRAMING_PAGE)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=folder, **k)

        def log_message(self, *a):
            pass

    server = socketserver.TCPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


# The devices the program takes for a GPU, and what it would map to draw with GL without one.
GPU_DEVICES = ["/dev/nvidia0", "/dev/dri/renderD128", "/dev/dri/renderD129", "/dev/dri/card0"]
GL_DRIVERS = "exec grep -c -E 'swrast_dri|kms_swrast|libgallium|llvmpipe' /proc/$PPID/maps"
# The webview's helper processes under the program, counted by kind (--type=...; a zygote that
# gives its children no sandbox is "zygote unsandboxed"), then the processes the zygotes forked.
# Judged on the process name, never on the arguments alone: this command's own shell is a child of
# the program too, and its arguments hold these very words.
HELPER_KINDS = ("awk '$2 == \"QtWebEngineProc\" { kind = \"other\"; for (i = 3; i <= NF; i++) {"
                " if ($i ~ /^--type=/) kind = substr($i, 8); if ($i == \"--no-zygote-sandbox\") kind = kind \" unsandboxed\" }"
                " print $1, kind }'")
HELPERS = ("exec h=$(ps -ww --ppid $PPID -o pid=,comm=,args= | %s);"
           " echo \"$h\" | cut -d' ' -f2- | sort | uniq -c | sed 's/^ */helper /';"
           " for z in $(echo \"$h\" | awk '$2 == \"zygote\" { print $1 }'); do"
           " for p in $z $(pgrep -P $z); do ps -ww --ppid $p -o pid=,comm=,args=; done; done | %s |"
           " cut -d' ' -f2- | sort | uniq -c | sed 's/^ */under the zygote /'" % (HELPER_KINDS, HELPER_KINDS))


# The V8 settings the page's renderer runs with (its --js-flags), from under the zygotes.
RENDERER_JS_FLAGS = ("exec for z in $(ps -ww --ppid $PPID -o pid=,comm= | awk '$2 == \"QtWebEngineProc\" { print $1 }'); do"
                     " for p in $z $(pgrep -P $z); do ps -ww --ppid $p -o comm=,args=; done; done |"
                     " awk '$1 == \"QtWebEngineProc\" && / --type=renderer( |$)/ {"
                     " for (i = 2; i <= NF; i++) if ($i ~ /^--js-flags=/) print $i }' | sort -u")


def main_run(probe, work):
    server = serve_foreign_page(os.path.join(work, "foreign"))
    foreign = "http://127.0.0.1:%d" % server.server_address[1]
    shot = os.path.join(work, "main-window.png")
    steps = [
        "wait-painted",
        "size",
        # The page has painted; give the software compositor time to put that frame on the X screen.
        "sleep 1000",
        "exec import -window root " + shot,
        GL_DRIVERS,
        HELPERS,
        RENDERER_JS_FLAGS,
        "exec %s | xargs -I{} xdotool getwindowgeometry {}" % WINDOW,
        "exec %s | xargs -I{} xprop -id {} WM_NORMAL_HINTS" % WINDOW,
        "resize 300 200",
        "size",
        "resize 1400 1000",
        invoke("app:version"),
        invoke("app:name"),
        invoke("app:set-theme", '{"theme":"dark"}'),
        invoke("window:close"),
        invoke("place_call", '{"number":" "}'),
        invoke("current_state"),
        invoke("hold_the_line"),
        invoke("deep-link:get-current"),
        js(LISTEN),
        js(THEME),
        js("(function(){var c=new AudioContext();var s=c.state;c.close();return s})()"),
        js(MICROPHONE),
        "hide",
        js(TIMER_TICKS),
        "show",
        "exec %s | xargs -I{} sh -c 'xdotool mousemove --window {} 400 400 && "
        "xdotool keydown ctrl click 4 click 4 click 4 keyup ctrl'" % WINDOW,
        "sleep 400",
        "zoom",
        # Only the person's own click opens a page outside; a script's click or navigation does not.
        js(CLICK_LINK + "('https://example.com/script-click')"),
        js(SCRIPT_NAVIGATION + "('https://example.com/script-navigation')"),
        js(SCRIPT_NEW_WINDOW + "('https://example.com/script-new-window')"),
        "sleep 800",
        js(PLACE_LINK + "('https://example.com/help')"),
        USER_CLICK,
        "sleep 800",
        "url",
        js(PLACE_LINK + "('mailto:support@example.com')"),
        USER_CLICK,
        "sleep 800",
        "url",
        js(CLICK_LINK + "('file:///etc/hostname')"),
        js("(function(){location.href='file:///etc/hostname';return new Promise(function(r){"
           "setTimeout(function(){r(location.href)},800)})})()"),
        *[step for target in LEFT_FOR for step in (
            js(LEAVE_PAGE + "(%s)" % json.dumps(target)), "sleep 2500", "url",
            js(ROOT_RENDERED + ".concat([%s])" % json.dumps(target)))],
        "load " + APP + "/phone",
        "wait-painted",
        js(ROOT_RENDERED),
        "reload",
        "wait-painted",
        "url",
        js(ROOT_RENDERED + ".concat([" + THEME + "])"),
        "load " + APP + "/INDEX.HTML",
        "wait-painted",
        js(ROOT_RENDERED + ".concat(['wrong case'])"),
        "load " + APP + "/probe/inline-same.html",
        js(THEME + " + ' same'"),
        "load " + APP + "/probe/inline-changed.html",
        js(THEME + " + ' changed'"),
        "load " + foreign + "/foreign.html",
        "url",
        js(FOREIGN_ANSWER),
        js(MICROPHONE + ".then(function(t){return t+' foreign'})"),
        "load " + foreign + "/framing.html",
        "sleep 1500",
        "quit",
    ]
    # A line the calling core can be built for; nothing here dials, so nothing is sent.
    line = {"VELMARA_SIP_USERNAME": "alice", "VELMARA_SIP_PASSWORD": "not-a-secret",
            "VELMARA_SIP_DOMAIN": "example.invalid", "VELMARA_SIP_WS_PROXY_URL": "ws://127.0.0.1:9/"}
    run = Run(probe, work, "main", steps, env=dict(line, VELMARA_PROBE_FOREIGN=foreign),
              switches="--use-fake-device-for-media-stream")
    server.shutdown()

    painted = [l for l in run.lines if l.startswith("painted ")]
    check("the program starts and paints the front-end", painted and run.code == 0, run.tail())

    colours = subprocess.run(["identify", "-format", "%k", shot + "[1400x1000+0+0]"],
                             stdout=subprocess.PIPE, text=True).stdout.strip() if os.path.exists(shot) else "0"
    check("a screenshot of the window shows a rendered page (saved as %s)" % shot, int(colours or 0) > 20, colours)

    if not any(os.path.exists(device) for device in GPU_DEVICES):
        drivers = run.after(GL_DRIVERS)
        check("without a GPU the program loads no software GL driver, and still draws the page",
              drivers[:1] == ["exec-out 0"], drivers)

    # One zygote, which forks the page's renderer (the zygote sets up the renderers' sandbox); none
    # kept idle for helpers without the sandbox (they start directly when wanted).
    helpers = run.after(HELPERS)
    check("the webview keeps no unsandboxed zygote beside its renderers' one",
          "exec-out helper 1 zygote" in helpers and not any("unsandboxed" in l for l in helpers), helpers)
    check("the page's renderer is forked by the webview's zygote",
          any(re.fullmatch(r"exec-out under the zygote [1-9]\d* renderer", l) for l in helpers), helpers)
    # The page's JavaScript keeps a small heap: V8 runs in the renderer with its settings for size.
    js_flags = [l for l in run.after(RENDERER_JS_FLAGS) if l.startswith("exec-out ")]
    check("the page's renderer runs V8 with its settings for a small heap",
          js_flags == ["exec-out --js-flags=--optimize-for-size"], js_flags)

    # The application menu's bar takes the top of the window; the page has the rest.
    size = re.search(r"^size 1400 1000 min 720 560 view 1400 (\d+) title Velmara$", "\n".join(run.after("size")),
                     re.M)
    check("the window opens at 1400 x 1000 with the title Velmara, the page below the menu bar",
          size and 950 <= int(size.group(1)) < 1000, run.after("size"))
    geometry = run.after("exec %s | xargs -I{} xdotool getwindowgeometry {}" % WINDOW)
    check("the X window is 1400 x 1000", any("Geometry: 1400x1000" in l for l in geometry), geometry)
    hints = run.after("exec %s | xargs -I{} xprop -id {} WM_NORMAL_HINTS" % WINDOW)
    check("the window tells the window manager its minimum of 720 x 560",
          any("program specified minimum size: 720 by 560" in l for l in hints), hints)
    sizes = [l for l in run.lines if l.startswith("size ")]
    check("the window cannot be made smaller than 720 x 560",
          len(sizes) > 1 and sizes[1].startswith("size 720 560 min 720 560"), sizes)

    check("the version query answers 0.34.0", run.result(invoke("app:version")[9:]) == {"ok": '"0.34.0"'},
          run.result(invoke("app:version")[9:]))
    check("the name query answers Velmara", run.result(invoke("app:name")[9:]) == {"ok": '"Velmara"'})
    check("an operation outside the grants is refused by name",
          run.result(invoke("app:set-theme", '{"theme":"dark"}')[9:]) == {"error": "app:set-theme is not allowed"}
          and run.result(invoke("window:close")[9:]) == {"error": "window:close is not allowed"},
          [run.result(invoke("app:set-theme", '{"theme":"dark"}')[9:]), run.result(invoke("window:close")[9:])])
    check("the calling core's commands answer through the page",
          run.result(invoke("current_state")[9:]) == {"ok": '"Idle"'}
          and run.result(invoke("place_call", '{"number":" "}')[9:]) == {"error": "phone number is required"},
          [run.result(invoke("current_state")[9:]), run.result(invoke("place_call", '{"number":" "}')[9:])])
    check("a program command the dispatcher does not know is refused",
          run.result(invoke("hold_the_line")[9:]) == {"error": "command hold_the_line not found"},
          run.result(invoke("hold_the_line")[9:]))
    check("the deep-link query answers null without launch links",
          run.result(invoke("deep-link:get-current")[9:]) == {"ok": "null"})
    check("listen gives a listener id and unlisten takes it back", run.result(LISTEN) == {"ok": "number"},
          run.result(LISTEN))
    check("the entry page's inline theme script runs", run.result(THEME) == {"ok": "light"}, run.result(THEME))
    audio = "(function(){var c=new AudioContext();var s=c.state;c.close();return s})()"
    check("audio starts without a user gesture", run.result(audio) == {"ok": "running"}, run.result(audio))
    check("the application's own page gets the microphone", run.result(MICROPHONE) == {"ok": "granted 1"},
          run.result(MICROPHONE))
    ticks = run.result(TIMER_TICKS).get("ok") or [0, ""]
    check("timers keep their rate while the window is hidden", ticks[1] == "hidden" and ticks[0] >= 30, ticks)
    check("Ctrl + wheel does not zoom the page", "zoom 1.000000" in run.after("zoom"), run.after("zoom"))

    scripted = [run.result(CLICK_LINK + "('https://example.com/script-click')"),
                run.result(SCRIPT_NAVIGATION + "('https://example.com/script-navigation')")]
    opened = [l for l in run.lines if l.startswith("opened-outside ")]
    check("a link a script clicks, a location a script sets and a new window a script opens stay closed",
          all(r.get("ok", "").startswith(APP) for r in scripted) and not any("/script-" in l for l in opened),
          [scripted, opened])
    check("an https link the user clicks opens outside and the window stays on the application",
          "opened-outside https://example.com/help" in run.lines
          and all(l.startswith("url " + APP) for l in run.after("url")), [opened, run.after("url")])
    check("a mailto link clicked by the user opens outside",
          "opened-outside mailto:support@example.com" in run.lines, opened)
    for target in LEFT_FOR:
        back = run.result(ROOT_RENDERED + ".concat([%s])" % json.dumps(target))
        check("a script that sends the main frame to %s gets the application back" % target,
              back.get("ok", [None])[0] is True and back["ok"][-1] == target, back)
    file_link = run.result(CLICK_LINK + "('file:///etc/hostname')")
    file_nav = run.result("(function(){location.href='file:///etc/hostname';return new Promise(function(r){"
                          "setTimeout(function(){r(location.href)},800)})})()")
    check("a file link or a script navigation to a file never leaves the application",
          file_link.get("ok", "").startswith(APP) and file_nav.get("ok", "").startswith(APP)
          and not any(l.startswith("opened-outside file:") for l in run.lines), [file_link, file_nav])

    phone = run.result(ROOT_RENDERED)
    check("the address /phone shows the entry page", phone == {"ok": [True, "Velmara Softphone", "/phone"]}, phone)
    reloaded = run.result(ROOT_RENDERED + ".concat([" + THEME + "])")
    check("a reload at /phone shows the entry page again",
          reloaded == {"ok": [True, "Velmara Softphone", "/phone", "light"]}
          and "url " + APP + "/phone" in run.lines, reloaded)
    wrong_case = run.result(ROOT_RENDERED + ".concat(['wrong case'])")
    check("a key in the wrong case falls back to the entry page",
          wrong_case == {"ok": [True, "Velmara Softphone", "/INDEX.HTML", "wrong case"]}, wrong_case)
    same = run.result(THEME + " + ' same'")
    changed = run.result(THEME + " + ' changed'")
    refused_script = any("Refused to execute inline script" in l for l in run.lines)
    check("the inline script runs under its hash, and a copy with one byte changed does not",
          same == {"ok": "light same"} and changed == {"ok": "null changed"} and refused_script, [same, changed])

    foreign_answer = run.result(FOREIGN_ANSWER)
    expected = {"id": 41, "ok": False,
                "text": "app:version refused: the page %s is not the application's" % foreign}
    check("a command from a page of another origin is refused",
          foreign_answer.get("ok") == [expected, "undefined"] and any(l == "url " + foreign + "/foreign.html"
                                                                     for l in run.lines), foreign_answer)
    check("a page of another origin does not get the microphone",
          run.result(MICROPHONE + ".then(function(t){return t+' foreign'})") == {"ok": "refused NotAllowedError foreign"},
          run.result(MICROPHONE + ".then(function(t){return t+' foreign'})"))

    log_file = os.path.join(run.folder, "state", "Velmara", "logs", "desktop.log")
    exists = os.path.exists(log_file)
    log_text = open(log_file, encoding="utf-8").read() if exists else ""
    check("another site cannot show the application in a frame",
          "serve-probe " + FRAMED_PATH not in run.lines
          and "refused to show an application page inside a frame" in log_text,
          [l for l in run.lines if l.startswith("serve-probe ")])
    mode = stat.S_IMODE(os.stat(log_file).st_mode) if exists else None
    folder_mode = stat.S_IMODE(os.stat(os.path.dirname(log_file)).st_mode) if exists else None
    text = open(log_file, encoding="utf-8").read() if exists else ""
    check("the log file exists with mode 0600 in a folder with mode 0700",
          mode == 0o600 and folder_mode == 0o700, (mode, folder_mode))
    check("the log file holds the start line", re.search(r"^\S+Z  INFO desktop_app_lib: " + re.escape(START_LINE) + "$",
                                                         text, re.M), text[:600])
    check("the refused command is logged with its origin",
          "refused a command from a page that is not the application's command=app:version origin=" + foreign in text,
          text[-1500:])
    check("the log file has no colour codes", "\x1b" not in text)
    profile = os.path.join(run.folder, "data", "Velmara", "QtWebEngine", "webview")
    check("the webview's storage folder is private to the user",
          os.path.isdir(profile) and stat.S_IMODE(os.stat(profile).st_mode) == 0o700)
    elsewhere = [p for p in files_under(os.path.join(run.folder, "data")) if not p.startswith(profile + os.sep)]
    check("the webview writes nothing outside its storage folder",
          os.path.isdir(profile) and os.listdir(profile) and not elsewhere, elsewhere)


def files_under(folder):
    return [os.path.join(root, f) for root, _, files in os.walk(folder) for f in files]


def filtered_run(probe, work):
    link = "velmara:dial?to=%2B15551234567"
    # Relative XDG folders are invalid and ignored: the storage goes to the home folder's default,
    # and nothing is written into the working folder.
    home = os.path.join(work, "log-warn-home")
    cwd = os.path.join(work, "log-warn-cwd")
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(cwd, ignore_errors=True)
    run = Run(probe, work, "log-warn", ["wait-painted", invoke("deep-link:get-current"), "quit"],
              env={"VELMARA_LOG": "warn", "HOME": home, "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache"},
              arguments=("--some-option", link), cwd=cwd)
    profile = os.path.join(home, ".local", "share", "Velmara", "QtWebEngine", "webview")
    check("relative XDG folders are ignored: the webview's storage is in the home folder, nothing in the working folder",
          os.path.isdir(profile) and os.listdir(profile) and not os.listdir(cwd),
          [os.listdir(cwd), files_under(home)[:10]])
    check("the deep-link query answers the link the program was started with",
          run.result(invoke("deep-link:get-current")[9:]) == {"ok": json.dumps([link])},
          run.result(invoke("deep-link:get-current")[9:]))
    log_file = os.path.join(run.folder, "state", "Velmara", "logs", "desktop.log")
    text = open(log_file, encoding="utf-8").read() if os.path.exists(log_file) else None
    check("VELMARA_LOG=warn drops the start line",
          run.code == 0 and text is not None and "Velmara desktop shell starting" not in text, (run.code, text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    for tool in ("xvfb-run", "dbus-run-session", "xdotool", "xprop", "import", "identify"):
        if not shutil.which(tool):
            print("missing tool: " + tool + " (scripts/setup.sh installs it)")
            return 1
    os.makedirs(args.work, exist_ok=True)
    probe = os.path.abspath(args.probe)  # one run starts in a working folder of its own
    main_run(probe, args.work)
    filtered_run(probe, args.work)
    failed = sum(1 for _, ok in results if not ok)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
