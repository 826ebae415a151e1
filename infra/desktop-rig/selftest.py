#!/usr/bin/python3
"""Checks the headless desktop rig itself: the display and its window manager, both mocks with
their call logs, a program with private folders, and that nothing the rig started outlives it."""

import argparse
import os
import subprocess
import sys

import desktop_rig


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    desktop_rig.enter_session()
    failures = []

    def check(name, ok, detail=""):
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)), flush=True)
        if not ok:
            failures.append(name)

    with desktop_rig.DesktopRig(args.work) as rig:
        pids = [p.pid for p in rig._processes] + [rig.notifications.process.pid, rig.watcher.process.pid]
        check("the window manager runs on the display",
              "window id #" in rig.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
        reply = rig.x("gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                      "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.GetCapabilities")
        check("the notification daemon lists actions, body and body markup",
              "['actions', 'body', 'body-markup']" in reply, reply)
        check("its call log records the call", rig.notifications.calls() == [("GetCapabilities", [])],
              rig.notifications.calls())
        check("a tray host is registered", rig.x("gdbus", "call", "--session", "--dest",
                                                 "org.kde.StatusNotifierWatcher", "--object-path",
                                                 "/StatusNotifierWatcher", "--method",
                                                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                                 "IsStatusNotifierHostRegistered").strip() == "(<true>,)")
        program = rig.start(["sh", "-c", "echo $XDG_DATA_HOME $XDG_RUNTIME_DIR $DISPLAY; "
                             "stat -c %a $XDG_RUNTIME_DIR; xprop -root _NET_SUPPORTING_WM_CHECK"], name="probe")
        program.wait_exit(20)
        data, runtime, display = program.lines[0].split()
        check("a program gets private folders in the rig's work folder and the rig's display",
              data.startswith(os.path.abspath(args.work)) and display == rig.display and program.lines[1] == "700", program.lines)
        rig.stop_watcher()
        check("the tray host can go away", not rig.name_has_owner("org.kde.StatusNotifierWatcher"))
    alive = [pid for pid in pids if subprocess.run(["kill", "-0", str(pid)], stderr=subprocess.DEVNULL).returncode == 0]
    check("nothing the rig started outlives it", not alive, alive)
    check("its runtime folders are gone", not os.path.exists(runtime), runtime)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
