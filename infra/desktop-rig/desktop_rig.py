#!/usr/bin/python3
"""The headless desktop rig: a private D-Bus session (dbus-run-session), a virtual X display (Xvfb)
with a window manager (openbox), python3-dbusmock's notification daemon and a mock tray watcher
(org.kde.StatusNotifierWatcher with a host registered) on that bus, and programs started with fresh
private XDG folders. Every process it starts belongs to the rig and ends with it.

From a test (Debian's python3, which has python3-dbus and python3-dbusmock):

    import desktop_rig
    desktop_rig.enter_session()                 # runs this script again under dbus-run-session
    with desktop_rig.DesktopRig("/tmp/work") as rig:
        app = rig.start([program, "--flag"], name="first")
        app.wait_for(lambda line: "painted" in line)
        window = rig.wait_window("^Velmara$")
        rig.close_window(window)
        rig.notifications.calls("Notify")       # the daemon's call log
        rig.tray_item().menu()                  # the tray icon's menu, as the tray host reads it

From a shell, a command inside the rig (DISPLAY, the session bus and the XDG folders set for it):

    infra/desktop-rig/desktop_rig.py [--no-tray] [--work DIR] -- command args...
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
WATCHER_TEMPLATE = os.path.join(HERE, "status_notifier_watcher.py")
SESSION_MARK = "DESKTOP_RIG_SESSION"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
NOTIFICATIONS = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
WATCHER = ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")


def enter_session():
    """Runs the calling script again inside a private session bus, once. Call first thing."""
    if os.environ.get(SESSION_MARK) == "1":
        return
    env = dict(os.environ, **{SESSION_MARK: "1"})
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv], env)


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run(command, env=None, check=False):
    """Runs a tool to its end; returns its output (stdout and stderr) as text."""
    completed = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               errors="replace", timeout=60)
    if check and completed.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), completed.returncode, completed.stdout))
    return completed.stdout


class Profile:
    """Private XDG folders for the program: data, state (the log), cache, config and a runtime
    folder of mode 0700. Reuse one across starts to keep what the program stored."""

    def __init__(self, folder):
        self.folder = folder
        self.data_home = os.path.join(folder, "data")
        self.state_home = os.path.join(folder, "state")
        self.cache_home = os.path.join(folder, "cache")
        self.config_home = os.path.join(folder, "config")
        for path in (self.data_home, self.state_home, self.cache_home, self.config_home):
            os.makedirs(path, exist_ok=True)
        # A short path, as /run/user/<uid> is: a local socket's path has room for 107 bytes only.
        self.runtime_dir = tempfile.mkdtemp(prefix="velmara-rig-")
        os.chmod(self.runtime_dir, 0o700)

    def remove_runtime_dir(self):
        shutil.rmtree(self.runtime_dir, ignore_errors=True)

    def env(self):
        return {
            "XDG_DATA_HOME": self.data_home,
            "XDG_STATE_HOME": self.state_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
        }

    def log_file(self, product="Velmara"):
        return os.path.join(self.state_home, product, "logs", "desktop.log")

    def log_text(self, product="Velmara"):
        try:
            with open(self.log_file(product), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Program:
    """A started program: its output lines as they come, its standard input, its end."""

    def __init__(self, argv, env, cwd, output_file):
        self.argv = argv
        self.lines = []
        self._changed = threading.Condition()
        self._output = open(output_file, "w", encoding="utf-8")
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._output.write(line + "\n")
            self._output.flush()
            with self._changed:
                self.lines.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    @property
    def pid(self):
        return self.process.pid

    def send(self, line):
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()

    def wait_for(self, predicate, timeout=30, start=0):
        """The first output line from index `start` on for which `predicate` holds; waits for it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            index = start
            while True:
                while index < len(self.lines):
                    if predicate(self.lines[index]):
                        return self.lines[index]
                    index += 1
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not self._reader.is_alive()):
                    raise TimeoutError("no such line from %s; last lines:\n%s" % (self.argv[0], self.tail()))
                self._changed.wait(min(left, 0.2))

    def mark(self):
        """The index of the next line, for a wait_for that looks only at later output."""
        with self._changed:
            return len(self.lines)

    def wait_exit(self, timeout=30):
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def running(self):
        return self.process.poll() is None

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        """Ends the program and whatever it started, if they still run."""
        for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                break
            try:
                self.process.wait(timeout=wait)
                break
            except subprocess.TimeoutExpired:
                continue
        # Children that outlived it (renderer processes) share its process group.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._output.close()

    def tail(self, count=40):
        return "\n".join(self.lines[-count:])


class DbusMock:
    """A python3-dbusmock server on the session bus, with its call log."""

    def __init__(self, bus, service, path, command, log_file):
        self.bus, self.service, self.path = bus, service, path
        self._log = open(log_file, "w")
        self.process = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(lambda: bus.name_has_owner(service) or self.process.poll() is not None, 20, service)
        if self.process.poll() is not None:
            raise RuntimeError("%s did not start; see %s" % (service, log_file))

    def _mock(self):
        return dbus.Interface(self.bus.get_object(self.service, self.path), MOCK_IFACE)

    def calls(self, method=None):
        """The calls made so far, oldest first, as (method, [arguments]) with plain Python values."""
        out = []
        for _, name, args in self._mock().GetCalls():
            if method is None or str(name) == method:
                out.append((str(name), [plain(a) for a in args]))
        return out

    def clear(self):
        self._mock().ClearCalls()

    def add_method(self, interface, name, in_signature, out_signature, code):
        """Adds or replaces a method of the mock; `code` is Python run with `self` and `args`, and
        sets `ret` to answer (python3-dbusmock's AddMethod)."""
        self._mock().AddMethod(interface, name, in_signature, out_signature, code)

    def emit(self, interface, name, signature, args):
        """Emits a signal from the mock's own connection (as the real service would)."""
        self._mock().EmitSignal(interface, name, signature, args)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        wait_until(lambda: not self.bus.name_has_owner(self.service), 10, "%s to leave the bus" % self.service)
        self._log.close()


def plain(value):
    """dbus-python values as plain Python values."""
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return tuple(plain(v) for v in value)
    if isinstance(value, (dbus.Dictionary, dict)):
        return {plain(k): plain(v) for k, v in value.items()}
    return value


class TrayItem:
    """A StatusNotifierItem as a tray host sees it: its properties, its dbusmenu, and the user's
    clicks on both."""

    def __init__(self, bus, service):
        self.bus, self.service = bus, service

    def _item(self):
        return self.bus.get_object(self.service, "/StatusNotifierItem")

    def property(self, name):
        return plain(self._item().Get("org.kde.StatusNotifierItem", name,
                                      dbus_interface="org.freedesktop.DBus.Properties"))

    def tooltip(self):
        """The tooltip's title and text."""
        _, _, title, text = self.property("ToolTip")
        return title, text

    def _menu(self):
        return self.bus.get_object(self.service, self.property("Menu"))

    def menu(self):
        """The menu's entries in order: dicts with id, label, enabled and type ("standard" or
        "separator"); labels as the host shows them (the access-key mark "_" removed, "__" as "_")."""
        _, (_, _, children) = self._menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                                    dbus_interface="com.canonical.dbusmenu")
        entries = []
        for child in children:
            item_id, props, _ = child
            props = plain(props)
            label = props.get("label", "")
            entries.append({
                "id": int(item_id),
                "label": re.sub(r"_(.)", r"\1", label),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
                "type": props.get("type", "standard"),
            })
        return entries

    def click_menu(self, label):
        """Clicks the menu entry with this label."""
        entry = next(e for e in self.menu() if e["label"] == label)
        self._menu().Event(dbus.Int32(entry["id"]), "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(int(time.time())), dbus_interface="com.canonical.dbusmenu")

    def activate(self, x=0, y=0):
        """A left click on the icon."""
        self._item().Activate(dbus.Int32(x), dbus.Int32(y), dbus_interface="org.kde.StatusNotifierItem")


class DesktopRig:
    """Xvfb, openbox and the D-Bus mocks for one test; programs started in it get fresh folders."""

    def __init__(self, work, tray=True, notifications=True, capabilities="actions body body-markup",
                 screen="1920x1200x24"):
        if os.environ.get(SESSION_MARK) != "1":
            raise RuntimeError("call desktop_rig.enter_session() first")
        self.work = work
        self.tray_wanted = tray
        self.notifications_wanted = notifications
        self.capabilities = capabilities
        self.screen = screen
        self.display = None
        self.notifications = None
        self.watcher = None
        self._processes = []
        self._programs = []
        self._profiles = []
        self.bus = None

    # --- setting up and tearing down -------------------------------------------------------------

    def __enter__(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        try:
            self._start_display()
            self._start_window_manager()
            self.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
            if self.notifications_wanted:
                self.start_notifications()
            if self.tray_wanted:
                self.start_watcher()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        for program in self._programs:
            program.stop()
        for mock in (self.watcher, self.notifications):
            if mock and mock.process.poll() is None:
                mock.process.kill()
                mock.process.wait()
        for profile in self._profiles:
            profile.remove_runtime_dir()
        for process in reversed(self._processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        return False

    def _spawn(self, command, log_name, env=None):
        log = open(os.path.join(self.work, log_name), "w")
        process = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self._processes.append(process)
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        log = open(os.path.join(self.work, "xvfb.log"), "w")
        process = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen,
                                    "-nolisten", "tcp", "-noreset"],
                                   stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_end,),
                                   start_new_session=True)
        self._processes.append(process)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start; see %s" % os.path.join(self.work, "xvfb.log"))
        self.display = ":" + number

    def _start_window_manager(self):
        config = os.path.join(self.work, "wm-config")
        os.makedirs(config, exist_ok=True)
        env = dict(os.environ, DISPLAY=self.display, XDG_CONFIG_HOME=config)
        self._spawn(["openbox", "--sm-disable"], "openbox.log", env=env)
        wait_until(lambda: "window id #" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env), 20,
                   "the window manager")

    def start_notifications(self):
        parameters = json.dumps({"capabilities": self.capabilities})
        self.notifications = DbusMock(self.bus, *NOTIFICATIONS,
                                      [sys.executable, "-m", "dbusmock", "--session", "--template",
                                       "notification_daemon", "--parameters", parameters],
                                      os.path.join(self.work, "notifications.log"))

    def start_watcher(self, host=True):
        self.watcher = DbusMock(self.bus, *WATCHER,
                                [sys.executable, "-m", "dbusmock", "--session", "--template", WATCHER_TEMPLATE,
                                 "--parameters", json.dumps({"host": host})],
                                os.path.join(self.work, "watcher.log"))

    def stop_watcher(self):
        """The tray host goes away (a panel that quit)."""
        self.watcher.stop()
        self.watcher = None

    # --- programs ---------------------------------------------------------------------------------

    def profile(self, name):
        profile = Profile(os.path.join(self.work, name))
        self._profiles.append(profile)
        return profile

    def env(self, profile=None, extra=None):
        env = dict(os.environ)
        env.update({"DISPLAY": self.display, "QT_QPA_PLATFORM": "xcb"})
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY", "VELMARA_LOG"):
            env.pop(name, None)
        if profile:
            env.update(profile.env())
        if os.geteuid() == 0:
            # Chromium cannot run its sandbox as root; test machines run as root.
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        env.update(extra or {})
        return env

    def start(self, argv, name="app", profile=None, env=None):
        """Starts a program with the rig's display and bus and the profile's folders (a fresh
        profile under the rig's work folder when none is given)."""
        profile = profile or self.profile(name)
        argv = list(argv)
        if os.sep in argv[0]:
            argv[0] = os.path.abspath(argv[0])  # the program runs in the profile's folder
        program = Program(argv, self.env(profile, env), profile.folder,
                          os.path.join(profile.folder, "output-%d.txt" % len(self._programs)))
        program.profile = profile
        self._programs.append(program)
        return program

    # --- the X display ----------------------------------------------------------------------------

    def x(self, *command):
        return run(list(command), env=self.env())

    def window_ids(self, name, visible_only=False):
        command = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", name]
        return [int(w) for w in self.x(*command).split() if w.isdigit()]

    def wait_window(self, name, timeout=30, visible=True):
        ids = wait_until(lambda: self.window_ids(name, visible_only=visible), timeout, "a window named %s" % name)
        return ids[0]

    def map_state(self, window):
        """"IsViewable", "IsUnMapped" or "IsUnviewable"."""
        match = re.search(r"Map State: (\w+)", self.x("xwininfo", "-id", str(window)))
        return match.group(1) if match else None

    def net_wm_state(self, window):
        """The window's _NET_WM_STATE atoms, e.g. ["_NET_WM_STATE_HIDDEN"]."""
        return re.findall(r"_NET_WM_STATE_\w+", self.x("xprop", "-id", str(window), "_NET_WM_STATE"))

    def wm_state(self, window):
        """ICCCM WM_STATE: "Normal", "Iconic", "Withdrawn", or None."""
        match = re.search(r"window state: (\w+)", self.x("xprop", "-id", str(window), "WM_STATE"))
        return match.group(1) if match else None

    def active_window(self):
        match = re.search(r"window id # (0x[0-9a-f]+)", self.x("xprop", "-root", "_NET_ACTIVE_WINDOW"))
        return int(match.group(1), 16) if match else None

    def close_window(self, window):
        """The window manager's close, as the title bar's close button sends it."""
        self.x("wmctrl", "-i", "-c", hex(window))

    def screenshot(self, path):
        self.x("import", "-window", "root", path)
        return path

    # --- the mocks --------------------------------------------------------------------------------

    def tray_items(self):
        """The services registered with the tray watcher."""
        if not self.watcher:
            return []
        watcher = self.bus.get_object(*WATCHER)
        return plain(watcher.Get(WATCHER[0], "RegisteredStatusNotifierItems",
                                 dbus_interface="org.freedesktop.DBus.Properties"))

    def tray_item(self, timeout=20):
        """The tray icon of the program (the last one registered that is on the bus)."""
        def live():
            items = [s for s in self.tray_items() if self.bus.name_has_owner(s)]
            return items[-1] if items else None
        return TrayItem(self.bus, wait_until(live, timeout, "a tray icon"))

    def name_has_owner(self, name):
        return self.bus.name_has_owner(name)


def main():
    parser = argparse.ArgumentParser(description="Runs a command inside the headless desktop rig.")
    parser.add_argument("--work", help="folder for the rig's logs and the program's folders")
    parser.add_argument("--no-tray", action="store_true", help="no tray watcher on the bus")
    parser.add_argument("--no-notifications", action="store_true", help="no notification daemon on the bus")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("a command to run is needed")
    enter_session()
    work = args.work or tempfile.mkdtemp(prefix="desktop-rig-")
    with DesktopRig(work, tray=not args.no_tray, notifications=not args.no_notifications) as rig:
        profile = rig.profile("app")
        code = subprocess.call(command, env=rig.env(profile))
    return code


if __name__ == "__main__":
    sys.exit(main())
