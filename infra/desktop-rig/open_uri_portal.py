#!/usr/bin/python3
"""A stand-in for the desktop portal's OpenURI (xdg-desktop-portal) on a private session bus, for
tests. D-Bus starts it on the first call, as it starts the real portal, from a service file:

    [D-BUS Service]
    Name=org.freedesktop.portal.Desktop
    Exec=/usr/bin/python3 .../open_uri_portal.py

OpenURI(parent_window, uri, options) is logged to $PORTAL_LOG (one JSON object a line) and answered
with the request's object path, which follows from the caller's bus name and its "handle_token".
The URI then goes to $PORTAL_HANDLER on its standard input (as a handler the portal starts by
D-Bus activation gets it: on no command line), and the request's Response signal follows with the
next code of $PORTAL_RESPONSES (comma-separated, default 0: opened; 1: the user dismissed the
choice; 2: it could not be opened, and then no handler is started).
"""

import json
import os
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
OPEN_URI = "org.freedesktop.portal.OpenURI"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.responses = [int(code) for code in os.environ.get("PORTAL_RESPONSES", "0").split(",") if code]
        self.requests = []

    @dbus.service.method(OPEN_URI, in_signature="ssa{sv}", out_signature="o", sender_keyword="sender")
    def OpenURI(self, parent_window, uri, options, sender=None):
        token = str(options.get("handle_token", "t%d" % len(self.requests)))
        path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
        code = self.responses.pop(0) if self.responses else 0
        with open(os.environ["PORTAL_LOG"], "a") as f:
            f.write(json.dumps({"method": "OpenURI", "parent_window": str(parent_window), "uri": str(uri),
                                "options": {str(k): str(v) for k, v in options.items()}, "path": path,
                                "response": code, "time": time.time()}) + "\n")
        request = Request(self.bus, path)
        self.requests.append(request)
        GLib.idle_add(self._answer, request, str(uri), code)
        return dbus.ObjectPath(path)

    def _answer(self, request, uri, code):
        if code == 0 and os.environ.get("PORTAL_HANDLER"):
            handler = subprocess.Popen([os.environ["PORTAL_HANDLER"], "--url-on-stdin"], stdin=subprocess.PIPE, text=True,
                                       start_new_session=True)
            handler.stdin.write(uri + "\n")
            handler.stdin.close()
        request.Response(dbus.UInt32(code), dbus.Dictionary({}, signature="sv"))
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    portal = Portal(bus)
    loop = GLib.MainLoop()
    loop.run()
    del name, portal
    return 0


if __name__ == "__main__":
    sys.exit(main())
