#!/usr/bin/python3
"""Signed updates end to end, in the headless desktop rig (infra/desktop-rig): the desktop program
(its test probe, built as 0.34.0 and as 0.35.0 with the update tests' public key) installed from its
package, an HTTPS release server on 127.0.0.1 with a CA made for this run (trusted by the program
through SSL_CERT_FILE, for the test only), and packages signed with Debian's minisign. The page's
update operations are called as the front-end calls them; the program must refuse every package
that is not signed as the offered newer version by the release key and keep the old program intact,
bring its tray icon back when an install fails, and finally install the new package and restart
into it as the one running instance.

    update_flow_test.py --old PACKAGE-0.34.0 --new PACKAGE-0.35.0 --key TEST_SECRET_KEY --work FOLDER
                        [--case flow|page]

The case "page" runs the front-end's own update control against the same release server: the
owner signs in against the development back-end (127.0.0.1:3000 and :8000, so run it in a network
namespace of its own, as root does with `unshare --net`), presses "Install update 0.35.0", and the
program comes back as 0.35.0, still signed in.
"""

import argparse
import base64
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tarfile
import threading
import time
import traceback
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "infra", "desktop-rig"))
import desktop_rig  # noqa: E402

MAKE_CERTS = os.path.join(ROOT, "core", "transport", "net", "tests", "peers", "make_certs.sh")
ENDPOINT = "/storage/v1/object/public/desktop-updates/stable/latest.json"
BOUND = 256 * 1024 * 1024
DIAL_LINK = "velmara:dial?to=%2B15551234567"

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else "\n     " + str(detail)[:3000]), flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# --- packages and signatures ----------------------------------------------------------------------

def minisign(*arguments):
    subprocess.run(["minisign", *arguments], check=True, stdout=subprocess.DEVNULL)


def sign(secret, package, comment, legacy=False):
    out = package + ".minisig"
    minisign("-S", "-s", secret, "-m", package, "-x", out, "-t", comment, *(["-l"] if legacy else []))
    with open(out) as f:
        return f.read()


class Releases:
    """What the release server offers in each case: a document (its version and the package's
    signature) and the package's bytes, or a misbehaviour of the download."""

    def __init__(self, work, new_package, secret):
        self.folder = os.path.join(work, "releases")
        os.makedirs(self.folder)
        name = "velmara-desktop-0.35.0-linux-x86_64.tar.gz"
        good = os.path.join(self.folder, name)
        shutil.copy(new_package, good)
        self.bytes = read(good)
        other = os.path.join(self.folder, "other")
        minisign("-G", "-W", "-f", "-p", other + ".pub", "-s", other + ".key")
        signed = sign(secret, good, "version:0.35.0\tfile:" + name)
        tampered = bytearray(self.bytes)
        tampered[len(tampered) // 2] ^= 0x01
        self.cases = {
            "good": ("0.35.0", signed, self.bytes),
            "legacy": ("0.35.0", sign(secret, good, "version:0.35.0", legacy=True), self.bytes),
            "older-document": ("0.33.0", signed, self.bytes),
            "tampered": ("0.35.0", signed, bytes(tampered)),
            "another-key": ("0.35.0", sign(other + ".key", good, "version:0.35.0"), self.bytes),
            "changed-comment": ("0.35.0", signed.replace("trusted comment: version:0.35.0",
                                                         "trusted comment: version:0.35.0-patched"), self.bytes),
            "older-signed": ("0.35.0", sign(secret, good, "version:0.33.0"), self.bytes),
            "different-signed": ("0.35.0", sign(secret, good, "version:0.36.0"), self.bytes),
        }
        for special in ("expired-cert", "wrong-name-cert", "stops-midway", "oversize-announced", "oversize-streamed",
                        "silent-server", "stalled-download", "insecure-redirect"):
            self.cases[special] = self.cases["good"]

    def document(self, case, port):
        version, signature, _ = self.cases[case]
        return json.dumps({
            "version": version, "notes": "Test release " + case, "pub_date": "2025-06-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://127.0.0.1:%d/packages/%s.tar.gz" % (port, case),
                                           "signature": base64.b64encode(signature.encode()).decode()}}}).encode()


# --- the release server ---------------------------------------------------------------------------

class ReleaseServer(http.server.ThreadingHTTPServer):
    """HTTPS on 127.0.0.1 for the current case; the certificate is chosen per connection (valid for
    127.0.0.1, expired, or made for another name)."""

    daemon_threads = True

    def __init__(self, certs, releases):
        self.case = "good"
        self.releases = releases
        self.requests = []
        self.contexts = {}
        for name in ("server", "expired", "other"):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(certs, name + ".crt"), os.path.join(certs, name + ".key"))
            self.contexts[name] = context
        super().__init__(("127.0.0.1", 0), ReleaseHandler)

    def get_request(self):
        connection, address = self.socket.accept()
        name = {"expired-cert": "expired", "wrong-name-cert": "other"}.get(self.case, "server")
        return self.contexts[name].wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"  # one request a connection: every case gets a fresh handshake

    def handle(self):
        try:
            self.request.do_handshake()
        except (ssl.SSLError, OSError):
            return  # the program refused the certificate
        super().handle()

    def log_message(self, *a):
        pass

    def do_GET(self):
        server = self.server
        case = server.case
        server.requests.append({"path": self.path, "case": case, "headers": dict(self.headers.items())})
        try:
            if self.path.startswith(ENDPOINT + "?"):
                if case == "silent-server":
                    time.sleep(4)  # longer than the check's limit
                return self.answer(server.releases.document(case, server.server_address[1]))
            if self.path == "/packages/%s.tar.gz" % case:
                return self.package(case)
            self.send_error(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def answer(self, body, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def package(self, case):
        body = self.server.releases.cases[case][2]
        if case == "stops-midway":
            self.answer(body[: len(body) // 2], length=len(body))
            self.wfile.flush()
            self.request.shutdown(socket.SHUT_RDWR)
        elif case == "stalled-download":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:1000])
            self.wfile.flush()
            time.sleep(4)  # longer than the download's limit without data
        elif case == "insecure-redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/packages/good.tar.gz" % self.server.server_address[1])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif case == "oversize-announced":
            self.answer(body[:65536], length=BOUND + 1)
        elif case == "oversize-streamed":
            # No length: the body runs until the connection closes, past the bound.
            self.send_response(200)
            self.end_headers()
            chunk = bytes(1024 * 1024)
            for _ in range(BOUND // len(chunk) + 2):
                self.wfile.write(chunk)
        else:
            self.answer(body)


# --- the program ----------------------------------------------------------------------------------

# The page's update flow as the front-end runs it, with a record of what happened. `mode`: "close"
# (download, then let the package go), "keep" (download and keep the package for a later install).
UPDATE_RUN = " ".join(line.strip() for line in r"""window.__updateRun = function (mode, checkLimit, downloadLimit) {
  var host = window.__VELMARA_DESKTOP__;
  var events = [];
  var out = {stage: 'check'};
  var listener = null;
  return host.listen('updater:download-progress', function (p) { events.push(JSON.parse(p)); })
    .then(function (id) {
      listener = id;
      return host.invoke('updater:check', JSON.stringify({
        headers: [['Cache-Control', 'no-cache'], ['Pragma', 'no-cache']], timeout: checkLimit || 30000}));
    })
    .then(function (text) {
      var update = JSON.parse(text);
      out.check = update;
      if (!update) return null;
      out.stage = 'download';
      var request = downloadLimit ? {rid: update.rid, timeout: downloadLimit} : {rid: update.rid};
      return host.invoke('updater:download', JSON.stringify(request)).then(function (bytesRid) {
        out.bytesRid = JSON.parse(bytesRid);
        if (mode === 'close') return host.invoke('resources:close', JSON.stringify({rid: out.bytesRid}));
      });
    })
    .catch(function (e) { out.error = String(e); })
    .then(function () {
      var kinds = events.map(function (e) { return e.event; });
      out.events = {
        started: kinds.filter(function (k) { return k === 'Started'; }).length,
        progress: kinds.filter(function (k) { return k === 'Progress'; }).length,
        finished: kinds.filter(function (k) { return k === 'Finished'; }).length,
        bytes: events.reduce(function (n, e) { return n + (e.event === 'Progress' ? e.data.chunkLength : 0); }, 0),
        length: events.length && events[0].event === 'Started' ? events[0].data.contentLength : 'none',
        order: kinds.length ? kinds[0] + '..' + kinds[kinds.length - 1] : ''};
      return host.unlisten('updater:download-progress', listener).then(function () { return out; });
    });
}, 'ready'""".splitlines())


def invoke(name, args=None):
    return "window.__VELMARA_DESKTOP__.invoke(%s, %s)" % (json.dumps(name), json.dumps(json.dumps(args or {})))


class UpdateProbe:
    """The update tests' probe build in the rig, driven one step at a time over standard input. A
    restart hands the output (and the input) on to the new process; its lines carry their pid."""

    LINE = re.compile(r"probe (\d+): (.*)$")

    def __init__(self, rig, argv, profile, env, name):
        # A download of 256 MiB on a loaded machine takes a while.
        self.app = rig.start(argv, name=name, profile=profile,
                             env=dict(env, VELMARA_PROBE_STEPS="-", VELMARA_PROBE_JS_LIMIT_MS="150000"))
        self.pid = self.wait_line(lambda pid, text: text.startswith("window-created"), 90)[0]
        self.wait_painted()

    def wait_line(self, predicate, timeout=60, start=0):
        line = self.app.wait_for(lambda l: bool(self.LINE.match(l)) and predicate(*self.LINE.match(l).groups()),
                                 timeout, start)
        return self.LINE.match(line).groups()

    def wait_painted(self):
        mark = self.app.mark()
        self.app.send("wait-painted")
        self.wait_line(lambda pid, text: pid == self.pid and text.startswith("painted"), 90, mark)

    def js(self, expression, timeout=180):
        mark = self.app.mark()
        self.app.send("js-await " + expression)
        _, text = self.wait_line(lambda pid, text: pid == self.pid and text.startswith("result "), timeout, mark)
        answer = json.loads(text[len("result "):])
        return answer["ok"] if "ok" in answer else answer

    def restart_into_new_process(self):
        """Asks for the restart; the probe that comes up is the new program."""
        mark = self.app.mark()
        old = self.pid
        self.app.send("js-await " + invoke("process:restart"))
        self.pid = self.wait_line(lambda pid, text: pid != old and text.startswith("window-created"), 90, mark)[0]
        self.wait_painted()
        return old

    def quit(self):
        mark = self.app.mark()
        self.app.send("quit")
        return self.wait_line(lambda pid, text: pid == self.pid and text.startswith("exit "), 60, mark)[1][len("exit "):]


def snapshot(folder):
    h = hashlib.sha256()
    for d, ds, fs in sorted(os.walk(folder)):
        for n in sorted(ds + fs):
            p = os.path.join(d, n)
            h.update((p + ":" + (read(p).hex() if os.path.isfile(p) and not os.path.islink(p) else "")).encode())
    return h.hexdigest()


def install_package(package, folder):
    """Installs as a user does: the package unpacked into a folder of its own."""
    os.makedirs(folder)
    with tarfile.open(package) as archive:
        archive.extractall(folder)
    return os.path.join(folder, "bin", "velmara-desktop")


def read_member(package_bytes, name):
    with tarfile.open(fileobj=io.BytesIO(package_bytes)) as archive:
        return archive.extractfile(name).read()


def our_processes(work):
    """Processes of the programs installed under the work folder (a restarted one is nobody's child)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry).startswith(work + "/"):
                    found.append(int(entry))
            except OSError:
                pass
    return found


def open_files_under(pid, folder):
    try:
        return [l for l in (os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid))
                if l.startswith(folder + "/")]
    except OSError:
        return []


REFUSALS = [
    ("tampered", "download", "the update package's signature does not verify"),
    ("another-key", "check", "the update is signed with another key (key id "),
    ("changed-comment", "check", "the update signature's trusted comment does not verify"),
    ("older-signed", "check", "the update package is signed as version 0.33.0, not 0.35.0"),
    ("different-signed", "check", "the update package is signed as version 0.36.0, not 0.35.0"),
    ("expired-cert", "check", "update check failed: SSL handshake failed: The certificate has expired"),
    ("wrong-name-cert", "check", "update check failed: SSL handshake failed: The host name did not match"),
    ("stops-midway", "download", "update download failed: "),
    ("oversize-announced", "download", "the update package is larger than 268435456 bytes"),
    ("oversize-streamed", "download", "the update package is larger than 268435456 bytes"),
    ("silent-server", "check", "update check failed: no answer within 1500 ms"),
    ("stalled-download", "download", "update download failed: no data for 1500 ms"),
    ("insecure-redirect", "download", "update download failed: "),
]


def flow(rig, work, args, server, releases, env):
    install = os.path.join(work, "apps", "Velmara")
    program = install_package(args.old, install)
    before = snapshot(install)
    profile = rig.profile("flow")
    tmp = os.path.join(profile.folder, "tmp")
    os.makedirs(tmp)
    started = time.monotonic()
    probe = UpdateProbe(rig, [program], profile, dict(env, TMPDIR=tmp), "flow")
    first_pid = int(probe.pid)

    check("the installed 0.34.0 program starts and answers its version",
          probe.js(invoke("app:version")) == '"0.34.0"', probe.app.tail())
    probe.js(UPDATE_RUN)

    server.case = "older-document"
    outcome = probe.js("window.__updateRun('close')")
    check("a release document for an older version offers no update",
          outcome.get("check", "missing") is None and "error" not in outcome, outcome)
    first_check = next((r for r in server.requests if r["path"].startswith(ENDPOINT)), {})
    check("the check asks the endpoint with current_version=0.34.0",
          first_check.get("path") == ENDPOINT + "?current_version=0.34.0", first_check)
    headers = first_check.get("headers", {})
    check("the check sends the page's no-cache headers",
          headers.get("Cache-Control") == "no-cache" and headers.get("Pragma") == "no-cache", headers)

    outcomes = {}
    for case, stage, error in REFUSALS:
        server.case = case
        # Short limits only where the case is about them: a loaded machine may pause a busy transfer.
        limits = {"silent-server": "1500, 0", "stalled-download": "0, 1500"}.get(case, "0, 0")
        outcomes[case] = outcome = probe.js("window.__updateRun('close', %s)" % limits)
        check("refused: %s (at the %s: %s)" % (case, stage, outcome.get("error")),
              outcome.get("stage") == stage and outcome.get("error", "").startswith(error), outcome)
    events = outcomes["tampered"].get("events", {})
    check("a download reports Started with the length, Progress per piece and Finished",
          events.get("started") == 1 and events.get("finished") == 1 and events.get("progress", 0) >= 1
          and events.get("bytes") == len(releases.bytes) and events.get("length") == len(releases.bytes)
          and events.get("order") == "Started..Finished", events)
    check("no download file is left open or on disk after the refusals",
          not open_files_under(first_pid, tmp) and not os.listdir(tmp), (open_files_under(first_pid, tmp), os.listdir(tmp)))
    check("after every refusal the old program is intact", snapshot(install) == before)

    server.case = "legacy"
    legacy = probe.js("window.__updateRun('close')")
    check("a package with a legacy (Ed) signature verifies and downloads",
          legacy.get("stage") == "download" and "error" not in legacy and isinstance(legacy.get("bytesRid"), int), legacy)

    # An install that fails after the shell let go of its icon: the icon comes back.
    server.case = "good"
    kept = probe.js("window.__updateRun('keep')")
    check("the newer signed package downloads and verifies",
          "error" not in kept and kept.get("check", {}).get("version") == "0.35.0"
          and kept.get("check", {}).get("currentVersion") == "0.34.0", kept)
    item = rig.tray_item()
    registrations = len(rig.watcher.calls("RegisterStatusNotifierItem"))
    check("prepare_for_update_exit answers null", probe.js(invoke("prepare_for_update_exit")) == "null")
    desktop_rig.wait_until(lambda: not rig.name_has_owner(item.service), 10, "the tray icon to go")
    stray = os.path.join(install, "share", "stray-file")
    with open(stray, "w") as f:
        f.write("not Velmara's")
    install_args = {"rid": kept.get("check", {}).get("rid"), "bytesRid": kept.get("bytesRid")}
    failed = probe.js(invoke("updater:install", install_args))
    check("an install into a folder that holds a file of someone else's is refused",
          "holds share/stray-file, which is not part of Velmara's package" in str(failed.get("error")), failed)
    desktop_rig.wait_until(lambda: len(rig.watcher.calls("RegisterStatusNotifierItem")) > registrations, 10,
                           "the tray icon to come back")
    check("after the failed install the tray icon is back", rig.tray_item().menu()[2]["label"] == "Open Velmara")
    os.remove(stray)
    check("after the failed install the old program is intact", snapshot(install) == before)

    installed = probe.js(invoke("updater:install", install_args))
    check("the package then installs", installed == "null", installed)
    check("the install folder now holds the new program",
          read(os.path.join(install, "bin", "velmara-desktop")) == read_member(releases.bytes, "./bin/velmara-desktop"))
    beside = sorted(os.listdir(os.path.dirname(install)))
    check("nothing of the install is left beside the install folder", beside == ["Velmara"], beside)
    probe.js(invoke("resources:close", {"rid": install_args["bytesRid"]}))

    old_pid = int(probe.restart_into_new_process())
    new_pid = int(probe.pid)
    check("the program restarts into a new process", new_pid != old_pid, (old_pid, new_pid))
    check("the restarted program answers the new version", probe.js(invoke("app:version")) == '"0.35.0"')
    probe.js(UPDATE_RUN)
    after = probe.js("window.__updateRun('close')")
    check("the restarted program checks with current_version=0.35.0 and finds nothing newer",
          after.get("check", "missing") is None and "error" not in after
          and any(r["path"] == ENDPOINT + "?current_version=0.35.0" for r in server.requests), after)
    log = profile.log_text()
    check("the new process waited for the old one to exit",
          "waiting for the previous Velmara to exit pid=%d" % old_pid in log
          and "the previous Velmara has exited pid=%d" % old_pid in log, log[-2000:])
    check("the old process ended with code 0", any(l == "probe %d: exit 0" % old_pid for l in probe.app.lines))
    check("the restarted program shows its tray icon", rig.tray_item().menu()[2]["label"] == "Open Velmara")

    second = rig.start([program, DIAL_LINK], name="second", profile=profile)
    code = second.wait_exit(30)
    check("a second launch reaches the restarted instance and exits 0", code == 0, second.tail())
    current = probe.js(invoke("deep-link:get-current"))
    check("the restarted instance got the second launch's link", current == json.dumps([DIAL_LINK]), current)
    check("exactly one instance runs", our_processes(work) == [new_pid], our_processes(work))
    check("the restarted program quits normally", probe.quit() == "0")
    desktop_rig.wait_until(lambda: not our_processes(work), 20, "the program to end")
    print("     the update flow took %.1f s" % (time.monotonic() - started))


def read_only(rig, work, args, server, env):
    """An install folder the user cannot write: its own error, before anything is downloaded."""
    parent = os.path.join(work, "read-only")
    install = os.path.join(parent, "Velmara")
    program = install_package(args.old, install)
    before = snapshot(install)
    if os.geteuid() == 0:
        # Root writes anywhere: a read-only bind mount in a mount namespace of the program stands in.
        argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$1"', parent, program]
    else:
        os.chmod(parent, 0o555)
        argv = [program]
    downloads = len([r for r in server.requests if r["path"].startswith("/packages/")])
    server.case = "good"
    try:
        probe = UpdateProbe(rig, argv, rig.profile("read-only"), env, "read-only")
        probe.js(UPDATE_RUN)
        outcome = probe.js("window.__updateRun('close')")
        probe.quit()
    finally:
        os.chmod(parent, 0o755)
    expected = "cannot install the update: the install folder %s is not writable (" % install
    check("an install folder that is not writable gives its error",
          outcome.get("stage") == "download" and outcome.get("error", "").startswith(expected)
          and "a Velmara installed by a package manager is updated by that package manager" in outcome.get("error", ""),
          outcome)
    check("nothing is downloaded for an install that cannot be replaced",
          len([r for r in server.requests if r["path"].startswith("/packages/")]) == downloads)
    check("the read-only install is unchanged", snapshot(install) == before)


# --- the front-end's own update control -----------------------------------------------------------

# Sets a React-controlled field by its label, as typing does.
FILL = " ".join("""(function (label, value) {
  var l = [].slice.call(document.querySelectorAll('label')).find(function (x) { return x.textContent.trim() === label; });
  var input = l && (l.control || document.getElementById(l.htmlFor));
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
  input.dispatchEvent(new Event('input', {bubbles: true}));
  return true; })""".split())
CLICK = " ".join("""(function (name) {
  var b = [].slice.call(document.querySelectorAll('button')).find(function (x) {
    return (x.getAttribute('aria-label') || x.textContent).trim() === name; });
  if (!b) return false; b.click(); return true; })""".split())
# The sign-in form: it comes a moment after the first paint (its code is fetched only when signed out).
SIGN_IN_FORM = " ".join("""new Promise(function (resolve) { var n = 0; (function look() {
  var found = [].slice.call(document.querySelectorAll('label')).some(function (x) { return x.textContent.trim() === 'Email'; });
  if (found || n++ > 300) resolve(found); else setTimeout(look, 100); })(); })""".split())
HEADER_TEXT = " ".join("""(function (text) { return new Promise(function (resolve) { var n = 0; (function look() {
  var header = document.querySelector('header');
  var found = header && header.innerText.indexOf(text) >= 0;
  if (found || n++ > 300) resolve(found ? header.innerText : (header ? header.innerText : null));
  else setTimeout(look, 100); })(); }); })""".split())


def photograph_themes(rig, probe, work, name):
    """The screen in the light theme, then the dark one, which it leaves light again."""
    rig.screenshot(os.path.join(work, name + "-light.png"))
    probe.js(CLICK + "('Switch to dark theme')")
    probe.js("new Promise(function (r) { setTimeout(function () { r(true); }, 300); })")
    rig.screenshot(os.path.join(work, name + "-dark.png"))
    probe.js(CLICK + "('Switch to light theme')")


def build_web_app(work):
    """The front-end built against the development back-end's loopback origins."""
    dist = os.path.join(work, "web-local")
    env = dict(os.environ, VELMARA_API_ORIGIN="http://127.0.0.1:3000", VELMARA_REALTIME_ORIGIN="ws://127.0.0.1:8000")
    subprocess.run(["npx", "--no-install", "vite", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"],
                   cwd=os.path.join(ROOT, "clients", "web-app"), env=env, check=True)
    return dist


def start_backend(work):
    web_app = os.path.join(ROOT, "clients", "web-app")
    backend = subprocess.Popen([os.path.join(web_app, "node_modules", ".bin", "tsx"),
                                os.path.join(ROOT, "infra", "dev-backend", "src", "server.ts"),
                                "--test-mode", "--port", "3000", "--realtime-port", "8000"],
                               stdout=subprocess.PIPE, stderr=open(os.path.join(work, "dev-backend.log"), "w"), text=True)
    first = backend.stdout.readline()
    if not first:
        raise RuntimeError("the development back-end did not start (are ports 3000 and 8000 taken?)")
    request = urllib.request.Request("http://127.0.0.1:3000/__test/workspaces", data=b"{}", method="POST",
                                     headers={"content-type": "application/json"})
    owner = json.loads(urllib.request.urlopen(request, timeout=30).read())["users"]["owner"]
    return backend, owner


def page(rig, work, args, server, env):
    dist = build_web_app(work)
    backend, owner = start_backend(work)
    try:
        install = os.path.join(work, "apps-page", "Velmara")
        program = install_package(args.old, install)
        # First an offer signed by another key, then a download cut short: each failure is said in
        # a person's words, never the program's own text, and "Try again" asks once more.
        server.case = "another-key"
        probe = UpdateProbe(rig, [program], rig.profile("page"), dict(env, VELMARA_PROBE_WEB_DIST=dist), "page")
        signed_in = [probe.js(SIGN_IN_FORM),
                     probe.js(FILL + "('Email', %s)" % json.dumps(owner["email"])),
                     probe.js(FILL + "('Password', %s)" % json.dumps(owner["password"])),
                     probe.js(CLICK + "('Sign in')")]
        header = probe.js(HEADER_TEXT + "('The update couldn\\'t be verified.')")
        check("signed in, an offer signed by another key is refused in a person's words",
              signed_in == [True] * 4 and "The update couldn't be verified." in str(header)
              and "Try again" in str(header) and "key" not in str(header), (signed_in, header))
        photograph_themes(rig, probe, work, "update-refused")
        server.case = "stops-midway"
        retried = probe.js(CLICK + "('Try again')")
        header = probe.js(HEADER_TEXT + "('Install update 0.35.0')")
        installing = probe.js(CLICK + "('Install update 0.35.0')")
        header = probe.js(HEADER_TEXT + "('Couldn\\'t download the update.')")
        check("a download cut short says the update couldn't be downloaded, and offers to try again",
              [retried, installing] == [True, True] and "Couldn't download the update." in str(header)
              and "Try again" in str(header) and "server" not in str(header), header)
        photograph_themes(rig, probe, work, "update-download-failed")
        server.case = "good"
        probe.js(CLICK + "('Try again')")
        header = probe.js(HEADER_TEXT + "('Install update 0.35.0')")
        check("tried again, the update control offers 0.35.0", "Install update 0.35.0" in str(header), header)
        rig.screenshot(os.path.join(work, "update-offered.png"))
        mark = probe.app.mark()
        old = probe.pid
        probe.app.send("js-await " + CLICK + "('Install update 0.35.0')")
        new = probe.wait_line(lambda pid, text: pid != old and text.startswith("window-created"), 120, mark)[0]
        progress = [l for l in probe.app.lines[mark:] if "desktop_app_lib::updates" in l]
        probe.pid = new
        probe.wait_painted()
        check("the control's Install downloads, installs and restarts into 0.35.0",
              probe.js(invoke("app:version")) == '"0.35.0"' and
              read(os.path.join(install, "bin", "velmara-desktop")) == read_member(server.releases.bytes,
                                                                                   "./bin/velmara-desktop"),
              (progress, probe.app.tail()))
        header = probe.js(HEADER_TEXT + "('Version 0.35.0')")
        check("the restarted program is still signed in and shows version 0.35.0", "Version 0.35.0" in str(header), header)
        rig.screenshot(os.path.join(work, "updated.png"))
        check("the restarted program quits normally", probe.quit() == "0")
    finally:
        backend.terminate()
        backend.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True, help="the 0.34.0 package")
    parser.add_argument("--new", required=True, help="the 0.35.0 package")
    parser.add_argument("--key", required=True, help="the update tests' secret key")
    parser.add_argument("--work", required=True)
    parser.add_argument("--case", choices=("flow", "page"), default="flow",
                        help="flow: the update operations and refusals (default); page: the front-end's control")
    args = parser.parse_args()
    for tool in ("Xvfb", "openbox", "minisign", "openssl", "unshare"):
        if not shutil.which(tool):
            print("missing tool: " + tool + " (scripts/setup.sh installs it)")
            return 1
    desktop_rig.enter_session()
    work = os.path.abspath(args.work)
    for pid in our_processes(work):  # a run that was killed may have left its restarted program
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    certs = os.path.join(work, "certs")
    os.makedirs(certs)
    subprocess.run(["bash", MAKE_CERTS, certs], check=True)
    releases = Releases(work, os.path.abspath(args.new), os.path.abspath(args.key))
    server = ReleaseServer(certs, releases)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env = {"SSL_CERT_FILE": os.path.join(certs, "ca.crt"), "VELMARA_PROBE_UPDATE_PORT": str(server.server_address[1])}
    try:
        with desktop_rig.DesktopRig(os.path.join(work, "rig")) as rig:
            cases = [(flow, (releases, env)), (read_only, (env,))] if args.case == "flow" else [(page, (env,))]
            for case, extra in cases:
                try:
                    case(rig, work, args, server, *extra)
                except Exception:
                    check("%s ran to its end" % case.__name__, False, traceback.format_exc())
                finally:
                    for pid in our_processes(work):
                        os.kill(pid, signal.SIGKILL)
    finally:
        server.shutdown()
    failed = sum(1 for _, ok in results if not ok)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
