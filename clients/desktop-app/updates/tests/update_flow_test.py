#!/usr/bin/env python3
"""Signed updates end to end: the desktop program (its test probe, built as 0.34.0 and as 0.35.0
with the update tests' public key) installed from its package, an HTTPS release server on
127.0.0.1 with a CA made for this run (trusted by the program through SSL_CERT_FILE, for the test
only), and packages signed with Debian's minisign. The page's update operations are called as the
front-end calls them; the program must refuse every package that is not signed as the offered
newer version by the release key, keep the old program intact, and finally install the new
package and restart into it."""

import argparse
import base64
import hashlib
import http.server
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

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
MAKE_CERTS = os.path.join(ROOT, "core", "transport", "net", "tests", "peers", "make_certs.sh")
ENDPOINT = "/storage/v1/object/public/desktop-updates/stable/latest.json"
BOUND = 256 * 1024 * 1024

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else "\n     " + str(detail)[:3000]), flush=True)


# --- packages and signatures ----------------------------------------------------------------------

def minisign(*arguments):
    subprocess.run(["minisign", *arguments], check=True, stdout=subprocess.DEVNULL)


def sign(secret, package, comment, legacy=False):
    out = package + ".minisig"
    minisign("-S", "-s", secret, "-m", package, "-x", out, "-t", comment, *(["-l"] if legacy else []))
    with open(out) as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Releases:
    """What the release server offers in each case: a document (by version and signature) and the
    package bytes or a misbehaviour of the package download."""

    def __init__(self, work, new_package, secret):
        self.folder = os.path.join(work, "releases")
        os.makedirs(self.folder)
        good = os.path.join(self.folder, "velmara-desktop-0.35.0-linux-x86_64.tar.gz")
        shutil.copy(new_package, good)
        self.bytes = read(good)
        other = os.path.join(self.folder, "other")
        minisign("-G", "-W", "-f", "-p", other + ".pub", "-s", other + ".key")
        signed = sign(secret, good, "version:0.35.0\tfile:velmara-desktop-0.35.0-linux-x86_64.tar.gz")
        changed = signed.replace("trusted comment: version:0.35.0", "trusted comment: version:0.35.0-patched")
        tampered = bytearray(self.bytes)
        tampered[len(tampered) // 2] ^= 0x01
        self.cases = {
            "good": ("0.35.0", signed, self.bytes),
            "legacy": ("0.35.0", sign(secret, good, "version:0.35.0", legacy=True), self.bytes),
            "older-document": ("0.33.0", signed, self.bytes),
            "tampered": ("0.35.0", signed, bytes(tampered)),
            "another-key": ("0.35.0", sign(other + ".key", good, "version:0.35.0"), self.bytes),
            "changed-comment": ("0.35.0", changed, self.bytes),
            "older-signed": ("0.35.0", sign(secret, good, "version:0.33.0"), self.bytes),
            "different-signed": ("0.35.0", sign(secret, good, "version:0.36.0"), self.bytes),
        }
        for special in ("expired-cert", "wrong-name-cert", "stops-midway", "oversize-announced", "oversize-streamed"):
            self.cases[special] = self.cases["good"]

    def document(self, case, port):
        version, signature, _ = self.cases[case]
        return json.dumps({
            "version": version, "notes": "Test release " + case, "pub_date": "2025-06-01T10:00:00Z",
            "platforms": {"linux-x86_64": {"url": "https://127.0.0.1:%d/packages/%s.tar.gz" % (port, case),
                                           "signature": base64.b64encode(signature.encode()).decode()}}}).encode()


# --- the release server ---------------------------------------------------------------------------

class ReleaseServer(http.server.ThreadingHTTPServer):
    """HTTPS on 127.0.0.1. The case file names the case; its certificate is chosen per connection
    (a valid one for 127.0.0.1, an expired one, or one for another name)."""

    daemon_threads = True

    def __init__(self, work, certs, releases):
        self.case_file = os.path.join(work, "case")
        self.releases = releases
        self.requests = []
        self.contexts = {}
        for mode, name in (("server", "server"), ("expired", "expired"), ("other", "other")):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(certs, name + ".crt"), os.path.join(certs, name + ".key"))
            self.contexts[mode] = context
        super().__init__(("127.0.0.1", 0), ReleaseHandler)

    def case(self):
        with open(self.case_file) as f:
            return f.read().strip()

    def get_request(self):
        connection, address = self.socket.accept()
        mode = {"expired-cert": "expired", "wrong-name-cert": "other"}.get(self.case(), "server")
        return self.contexts[mode].wrap_socket(connection, server_side=True, do_handshake_on_connect=False), address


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
        case = server.case()
        server.requests.append({"path": self.path, "case": case, "headers": dict(self.headers.items())})
        try:
            if self.path.startswith(ENDPOINT + "?"):
                return self.answer(server.releases.document(case, server.server_address[1]))
            if self.path == "/packages/%s.tar.gz" % case:
                return self.package(case)
            self.send_error(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def answer(self, body, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not False:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def package(self, case):
        body = self.server.releases.cases[case][2]
        if case == "stops-midway":
            self.answer(body[: len(body) // 2], length=len(body))
            self.wfile.flush()
            self.request.shutdown(socket.SHUT_RDWR)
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

UPDATE_RUN = r"""window.__updateRun = function (install) {
  var host = window.__VELMARA_DESKTOP__;
  var events = [];
  var out = {stage: 'check'};
  var listener = null;
  return host.listen('updater:download-progress', function (p) { events.push(JSON.parse(p)); })
    .then(function (id) {
      listener = id;
      return host.invoke('updater:check', JSON.stringify({
        headers: [['Cache-Control', 'no-cache'], ['Pragma', 'no-cache']], timeout: 30000}));
    })
    .then(function (text) {
      var update = JSON.parse(text);
      out.check = update;
      if (!update) return null;
      out.stage = 'download';
      return host.invoke('updater:download', JSON.stringify({rid: update.rid})).then(function (bytesRid) {
        out.bytesRid = JSON.parse(bytesRid);
        if (!install) return host.invoke('resources:close', JSON.stringify({rid: out.bytesRid}));
        out.stage = 'install';
        return host.invoke('updater:install', JSON.stringify({rid: update.rid, bytesRid: out.bytesRid}))
          .then(function () { out.installed = true; });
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
}, 'ready'"""
UPDATE_RUN = " ".join(line.strip() for line in UPDATE_RUN.splitlines())  # one step a line

SNAPSHOT = ("python3 -c \"import hashlib,os,sys;h=hashlib.sha256();"
            "[h.update((os.path.join(d,n)+':'+(open(os.path.join(d,n),'rb').read().hex() if os.path.isfile(os.path.join(d,n)) else '')).encode())"
            " for d,ds,fs in sorted(os.walk(sys.argv[1])) for n in sorted(ds+fs)];print('snapshot',h.hexdigest())\" ")


def snapshot(folder):
    h = hashlib.sha256()
    for d, ds, fs in sorted(os.walk(folder)):
        for n in sorted(ds + fs):
            p = os.path.join(d, n)
            h.update((p + ":" + (read(p).hex() if os.path.isfile(p) else "")).encode())
    return h.hexdigest()


def js(expression):
    return "js-await " + expression


def invoke(name, args="{}"):
    return js("window.__VELMARA_DESKTOP__.invoke(%s, %s)" % (json.dumps(name), json.dumps(args)))


def install_package(package, folder):
    """Installs as a user does: the package unpacked into a folder of its own."""
    os.makedirs(folder)
    with tarfile.open(package) as archive:
        archive.extractall(folder)
    return os.path.join(folder, "bin", "velmara-desktop")


def our_processes(work):
    """Processes of the programs installed under the work folder (the restarted one is not our child)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry).startswith(work + "/"):
                    found.append(int(entry))
            except OSError:
                pass
    return found


class Run:
    """The program started under a virtual display and a private D-Bus session that both stay
    until every process writing to its output has ended: a restarted program goes on after the
    first one exits."""

    def __init__(self, work, name, program, steps, env, wrap=()):
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder, exist_ok=True)
        self.steps_file = os.path.join(self.folder, "steps.txt")
        with open(self.steps_file, "w") as f:
            f.write("\n".join(steps) + "\n")
        environment = dict(os.environ)
        for variable in ("VELMARA_LOG", "SSL_CERT_DIR", "VELMARA_RESTART_AFTER_PID"):
            environment.pop(variable, None)
        environment.update({
            "XDG_STATE_HOME": os.path.join(self.folder, "state"),
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.folder, "runtime"),
            "TMPDIR": os.path.join(self.folder, "tmp"),
            "VELMARA_PROBE_STEPS": self.steps_file,
        })
        os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        os.makedirs(environment["TMPDIR"], exist_ok=True)
        if os.geteuid() == 0:
            environment["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        environment.update(env)
        self.tmp = environment["TMPDIR"]
        command = [*wrap, "xvfb-run", "-a", "-s", "-screen 0 1920x1200x24", "dbus-run-session", "--",
                   "sh", "-c", '"$0" 2>&1 | cat', program]
        process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True, errors="replace", start_new_session=True)
        try:
            self.output, _ = process.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            for pid in our_processes(work):
                os.kill(pid, signal.SIGKILL)
            os.killpg(process.pid, signal.SIGKILL)
            self.output, _ = process.communicate()
        self.code = process.returncode
        with open(os.path.join(self.folder, "output.txt"), "w") as f:
            f.write(self.output)
        # One list of lines per process, in the order the processes first spoke: the two programs
        # of a restart share the output, and their lines may interleave.
        by_pid = {}
        for line in self.output.splitlines():
            match = re.match(r"probe (\d+): (.*)$", line)
            if match:
                by_pid.setdefault(match.group(1), []).append(match.group(2))
        self.processes = list(by_pid.values())
        self.log = os.path.join(self.folder, "state", "Velmara", "logs", "desktop.log")

    def after(self, step, process=0):
        out, inside = [], False
        for line in (self.processes[process] if process < len(self.processes) else []):
            if line.startswith("step "):
                if inside:
                    break
                inside = line == "step " + step
                continue
            if inside:
                out.append(line)
        return out

    def results(self, step, process=0):
        """Every result the step printed, in order (a step may appear several times)."""
        out, inside = [], False
        for line in (self.processes[process] if process < len(self.processes) else []):
            if line.startswith("step "):
                inside = line == "step " + step
                continue
            if inside and line.startswith("result "):
                out.append(json.loads(line[len("result "):]))
        return out

    def log_text(self):
        return open(self.log, encoding="utf-8", errors="replace").read() if os.path.exists(self.log) else ""

    def tail(self):
        return "\n".join(self.output.splitlines()[-40:])


def case_steps(case_file, case, install=False):
    return ["exec echo %s > %s" % (case, case_file), js("window.__updateRun(%s)" % ("true" if install else "false"))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True, help="the 0.34.0 package")
    parser.add_argument("--new", required=True, help="the 0.35.0 package")
    parser.add_argument("--key", required=True, help="the test secret key")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    for tool in ("xvfb-run", "dbus-run-session", "minisign", "openssl"):
        if not shutil.which(tool):
            print("missing tool: " + tool + " (scripts/setup.sh installs it)")
            return 1
    work = os.path.abspath(args.work)
    for pid in our_processes(work):  # a run that was killed may have left its restarted program
        os.kill(pid, signal.SIGKILL)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    certs = os.path.join(work, "certs")
    os.makedirs(certs)
    subprocess.run(["bash", MAKE_CERTS, certs], check=True)
    releases = Releases(work, args.new, args.key)
    server = ReleaseServer(work, certs, releases)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    case_file = server.case_file
    env = {"SSL_CERT_FILE": os.path.join(certs, "ca.crt"), "VELMARA_PROBE_UPDATE_PORT": str(port)}
    try:
        flow(work, args, server, releases, case_file, env)
        read_only(work, args, server, case_file, env)
    finally:
        for pid in our_processes(work):
            os.kill(pid, signal.SIGKILL)
        server.shutdown()
    failed = sum(1 for _, ok in results if not ok)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


REFUSALS = [
    ("tampered", "download", "the update package's signature does not verify"),
    ("another-key", "check", "the update is signed with another key (key id "),
    ("changed-comment", "check", "the update signature's trusted comment does not verify"),
    ("older-signed", "check", "the update package is signed as version 0.33.0, not 0.35.0"),
    ("different-signed", "check", "the update package is signed as version 0.36.0, not 0.35.0"),
    ("expired-cert", "check", "update check failed: SSL handshake failed"),
    ("wrong-name-cert", "check", "update check failed: SSL handshake failed"),
    ("stops-midway", "download", "update download failed: "),
    ("oversize-announced", "download", "the update package is larger than 268435456 bytes"),
    ("oversize-streamed", "download", "the update package is larger than 268435456 bytes"),
]


def flow(work, args, server, releases, case_file, env):
    install = os.path.join(work, "apps", "Velmara")
    program = install_package(args.old, install)
    before = snapshot(install)
    folder = os.path.join(work, "flow")
    after_restart = os.path.join(folder, "steps-after-restart.txt")
    os.makedirs(folder)
    with open(after_restart, "w") as f:
        f.write("\n".join([
            "wait-painted",
            invoke("app:version"),
            "exec echo pid $PPID",
            js(UPDATE_RUN),
            *case_steps(case_file, "good"),
            "quit",
        ]) + "\n")

    steps = ["wait-painted", "exec echo pid $PPID", invoke("app:version"), js(UPDATE_RUN)]
    steps += case_steps(case_file, "older-document")
    for case, _, _ in REFUSALS:
        steps += case_steps(case_file, case)
    steps += [
        "exec ls -l /proc/$PPID/fd | grep -c '%s' || true" % os.path.join(folder, "tmp"),
        "exec " + SNAPSHOT + install,
    ]
    steps += case_steps(case_file, "legacy")
    steps += ["exec " + SNAPSHOT + install]
    steps += case_steps(case_file, "good", install=True)
    steps += [
        "exec cp %s %s" % (after_restart, os.path.join(folder, "steps.txt")),
        invoke("process:restart"),
        "sleep 20000",
    ]
    started = time.monotonic()
    run = Run(work, "flow", program, steps, env)
    took = time.monotonic() - started

    first = run.processes[0] if run.processes else []
    check("the installed 0.34.0 program starts and answers its version",
          run.results(invoke("app:version")) == [{"ok": '"0.34.0"'}], run.tail())
    check_requests = [r for r in server.requests if r["path"].startswith(ENDPOINT)]
    first_check = check_requests[0] if check_requests else {}
    check("the check asks the endpoint with current_version=0.34.0",
          first_check.get("path") == ENDPOINT + "?current_version=0.34.0", first_check)
    headers = first_check.get("headers", {})
    check("the check sends the page's no-cache headers",
          headers.get("Cache-Control") == "no-cache" and headers.get("Pragma") == "no-cache", headers)

    outcomes = run.results(js("window.__updateRun(false)"))
    by_case = {}
    cases = ["older-document"] + [c for c, _, _ in REFUSALS] + ["legacy"]
    for case, outcome in zip(cases, outcomes):
        by_case[case] = outcome.get("ok", outcome)
    check("a release document for an older version offers no update",
          by_case.get("older-document", {}).get("check", "missing") is None
          and "error" not in by_case.get("older-document", {}), by_case.get("older-document"))
    for case, stage, error in REFUSALS:
        outcome = by_case.get(case, {})
        check("refused: %s (at the %s, %r)" % (case, stage, error),
              outcome.get("stage") == stage and outcome.get("error", "").startswith(error), outcome)
    tampered = by_case.get("tampered", {}).get("events", {})
    check("a download reports Started with the length, Progress per piece and Finished",
          tampered.get("started") == 1 and tampered.get("finished") == 1 and tampered.get("progress", 0) >= 1
          and tampered.get("bytes") == len(releases.bytes) and tampered.get("length") == len(releases.bytes)
          and tampered.get("order") == "Started..Finished", tampered)
    for case in ("expired-cert", "wrong-name-cert"):
        print("     %s: %s" % (case, by_case.get(case, {}).get("error")))
    check("the expired and the wrong-name certificates are refused for what they are",
          "expired" in by_case.get("expired-cert", {}).get("error", "")
          and "host name" in by_case.get("wrong-name-cert", {}).get("error", ""),
          [by_case.get("expired-cert"), by_case.get("wrong-name-cert")])
    fds = run.after("exec ls -l /proc/$PPID/fd | grep -c '%s' || true" % os.path.join(folder, "tmp"))
    check("no download file is left open after the refusals", "exec-out 0" in fds, fds)
    leftovers = [n for n in os.listdir(os.path.join(folder, "tmp")) if n.startswith("velmara-update")]
    check("no download file is left on disk", not leftovers, leftovers)
    snapshots = [l for l in first if l.startswith("exec-out snapshot ")]
    check("after every refusal and a download that was not installed, the old program is intact",
          snapshots == ["exec-out snapshot " + before] * 2, (before, snapshots))
    legacy = by_case.get("legacy", {})
    check("a package with a legacy (Ed) signature verifies and downloads",
          legacy.get("stage") == "download" and "error" not in legacy and isinstance(legacy.get("bytesRid"), int), legacy)

    installed = run.results(js("window.__updateRun(true)"))
    installed = installed[0].get("ok", installed[0]) if installed else {}
    check("the newer signed package downloads, verifies and installs",
          installed.get("installed") is True and installed.get("check", {}).get("version") == "0.35.0"
          and installed.get("check", {}).get("currentVersion") == "0.34.0", installed)
    check("the install folder now holds the new program",
          read(os.path.join(install, "bin", "velmara-desktop")) == read_member(releases.bytes, "./bin/velmara-desktop"))
    beside = sorted(os.listdir(os.path.dirname(install)))
    check("nothing of the install is left beside the install folder", beside == ["Velmara"], beside)

    second = run.processes[1] if len(run.processes) > 1 else []
    pids = [l.split()[-1] for l in run.after("exec echo pid $PPID", 0) + run.after("exec echo pid $PPID", 1)
            if l.startswith("exec-out pid ")]
    check("the program restarts into a new process", len(pids) == 2 and pids[0] != pids[1], (pids, run.tail()))
    check("the restarted program answers the new version",
          run.results(invoke("app:version"), 1) == [{"ok": '"0.35.0"'}], second[-20:])
    after = run.results(js("window.__updateRun(false)"), 1)
    check("the restarted program checks with current_version=0.35.0 and finds nothing newer",
          after and after[0].get("ok", {}).get("check", "missing") is None
          and any(r["path"] == ENDPOINT + "?current_version=0.35.0" for r in server.requests), after)
    log = run.log_text()
    check("the new process waited for the old one to exit before it started",
          re.search(r"waiting for the previous Velmara to exit pid=%s" % (pids[0] if pids else "x"), log)
          and "the previous Velmara has exited" in log, log[-2000:])
    check("the old process ended with code 0 and the new one quit on its own",
          "exit 0" in first and "exit 0" in second, (first[-5:], second[-5:]))
    check("no program of this run is left running", not our_processes(work), our_processes(work))
    print("     the update flow took %.1f s" % took)


def read_member(package_bytes, name):
    import io
    with tarfile.open(fileobj=io.BytesIO(package_bytes)) as archive:
        return archive.extractfile(name).read()


def read_only(work, args, server, case_file, env):
    """An install folder the user cannot write: its own error, before anything is downloaded."""
    parent = os.path.join(work, "read-only")
    install = os.path.join(parent, "Velmara")
    program = install_package(args.old, install)
    before = snapshot(install)
    if os.geteuid() == 0:
        # Root writes anywhere: a read-only bind mount in a mount namespace of the program stands in.
        wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', parent]
    else:
        os.chmod(parent, 0o555)
        wrap = []
    downloads = len([r for r in server.requests if r["path"].startswith("/packages/")])
    run = Run(work, "read-only-run", program, ["wait-painted", js(UPDATE_RUN), *case_steps(case_file, "good"), "quit"],
              env, wrap)
    os.chmod(parent, 0o755)
    outcome = run.results(js("window.__updateRun(false)"))
    outcome = outcome[0].get("ok", outcome[0]) if outcome else {"missing": run.tail()}
    expected = "cannot install the update: the install folder %s is not writable (" % install
    check("an install folder that is not writable gives its error",
          outcome.get("stage") == "download" and outcome.get("error", "").startswith(expected)
          and "a Velmara installed by a package manager is updated by that package manager" in outcome.get("error", ""),
          outcome)
    check("nothing is downloaded for an install that cannot be replaced",
          len([r for r in server.requests if r["path"].startswith("/packages/")]) == downloads)
    check("the read-only install is unchanged", snapshot(install) == before)


if __name__ == "__main__":
    sys.exit(main())
