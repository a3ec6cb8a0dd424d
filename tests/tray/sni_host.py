#!/usr/bin/python3
"""A StatusNotifierItem host for tests: a watcher on the session bus that the program registers with.

Run it inside a private bus (dbus-run-session). It starts the program, plays one scenario and exits
0 when everything it saw was right; otherwise it prints what was wrong and exits 1.

  watcher-first: the watcher runs before the program; read the item, click "Exit" (EventGroup).
  late-and-restart: the watcher appears after the program, then restarts; both get the item;
                    "Exit" is clicked with Event.
"""
import argparse
import os
import struct
import subprocess
import sys
import time

import dbus
import dbus.bus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(predicate, what, timeout=20.0):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        if not context.iteration(False):
            time.sleep(0.01)


class Watcher(dbus.service.Object):
    """One run of a host: its own bus connection, closed when the host goes away."""

    def __init__(self):
        self.bus_connection = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        super().__init__(self.bus_connection, "/StatusNotifierWatcher")
        self.registrations = []  # (service, sender)
        reply = self.bus_connection.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise Failure("could not own " + WATCHER)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.registrations.append((str(service), str(sender)))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        values = {
            "RegisteredStatusNotifierItems": dbus.Array([s for s, _ in self.registrations], signature="s"),
            "IsStatusNotifierHostRegistered": True,
            "ProtocolVersion": dbus.Int32(0),
        }
        return values[name]

    def stop(self):
        self.remove_from_connection()
        self.bus_connection.close()


def expected_pixmap(ico_path):
    """The ICO's pixels as ARGB32 big-endian, top-down, masked pixels transparent."""
    ico = open(ico_path, "rb").read()
    offset = struct.unpack_from("<I", ico, 18)[0]
    pixels, mask = offset + 40, offset + 40 + 1024
    out = bytearray()
    for y in range(16):
        row = 15 - y
        for x in range(16):
            b, g, r, a = ico[pixels + (row * 16 + x) * 4: pixels + (row * 16 + x) * 4 + 4]
            if ico[mask + row * 4 + x // 8] & (0x80 >> (x % 8)):
                a = 0
            out += bytes([a, r, g, b])
    return bytes(out)


class Host:
    def __init__(self, args):
        self.args = args
        self.bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
        self.program = None
        self.vanished_log = None  # the log file's text when the item's name left the bus

    def start_program(self):
        env = dict(os.environ, XDG_DATA_HOME=self.args.data_home, HOME=self.args.home)
        env.pop("DISPLAY", None)
        self.program = subprocess.Popen([self.args.program], env=env)
        self.service = "%s-%d-1" % (ITEM, self.program.pid)
        self.bus.add_signal_receiver(self.on_owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                     arg0=self.service)

    def on_owner_changed(self, name, old, new):
        if new == "" and self.vanished_log is None:
            with open(self.args.log, encoding="utf-8") as f:
                self.vanished_log = f.read()

    def has_item_name(self):
        return bool(self.bus.name_has_owner(self.service))

    def wait_for_registration(self, watcher, count):
        wait_for(lambda: len(watcher.registrations) >= count or self.program.poll() is not None,
                 "registration %d" % count)
        check(self.program.poll() is None, "the program runs")
        service, sender = watcher.registrations[count - 1]
        check(service == self.service, "registration %d names %s" % (count, service))
        check(sender == self.bus.get_name_owner(self.service), "registration %d comes from the item's owner" % count)

    def item(self, name):
        obj = self.bus.get_object(self.service, "/StatusNotifierItem")
        return obj.Get(ITEM, name, dbus_interface=PROPS)

    def read_item(self):
        tooltip = self.item("ToolTip")
        check(str(tooltip[2]) == self.args.title, "tooltip title %r" % str(tooltip[2]))
        check(str(tooltip[0]) == "" and str(tooltip[3]) == "", "tooltip has no icon name or description")
        pixmaps = self.item("IconPixmap")
        check(len(pixmaps) == 1, "one icon pixmap")
        width, height, data = pixmaps[0]
        check((int(width), int(height)) == (16, 16), "pixmap is 16x16")
        check(bytes(data) == expected_pixmap(self.args.ico), "pixmap pixels match the ICO")
        check(bool(self.item("ItemIsMenu")) is False, "ItemIsMenu is false")
        check(str(self.item("Status")) == "Active", "status Active")
        return str(self.item("Menu"))

    def exit_entry(self, menu_path):
        menu = dbus.Interface(self.bus.get_object(self.service, menu_path), MENU)
        revision, (root_id, root_props, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        check(len(children) == 1, "the menu has exactly one entry")
        entry_id, props, grandchildren = children[0]
        check(str(props.get("label")) == "Exit", "the entry reads Exit")
        check(bool(props.get("enabled", True)) and bool(props.get("visible", True)), "the entry is enabled and shown")
        check(str(props.get("type", "standard")) == "standard" and len(grandchildren) == 0, "a plain entry")
        return menu, int(entry_id)

    def click_and_end(self, menu, entry_id, use_event_group):
        menu.AboutToShow(0)
        if use_event_group:
            errors = menu.EventGroup(dbus.Array([(dbus.Int32(entry_id), "clicked", dbus.String("", variant_level=1),
                                                  dbus.UInt32(0))], signature="(isvu)"))
            check(len(errors) == 0, "EventGroup knows the entry")
        else:
            menu.Event(entry_id, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
        wait_for(lambda: self.program.poll() is not None, "the program to end")
        check(self.program.returncode == 0, "exit code %d" % self.program.returncode)
        wait_for(lambda: self.vanished_log is not None, "the item's name to leave the bus", timeout=5)
        check("Auto updater stopped" in self.vanished_log, "the item left the bus after both workers had ended")

    def watcher_first(self):
        watcher = Watcher()
        self.start_program()
        self.wait_for_registration(watcher, 1)
        menu_path = self.read_item()
        menu, entry = self.exit_entry(menu_path)
        self.click_and_end(menu, entry, use_event_group=True)

    def late_and_restart(self):
        self.start_program()
        wait_for(self.has_item_name, "the item's name without a watcher")
        time.sleep(0.5)  # the program runs on without a watcher
        check(self.program.poll() is None, "the program runs without a watcher")
        watcher = Watcher()
        self.wait_for_registration(watcher, 1)
        watcher.stop()
        time.sleep(0.3)
        check(self.program.poll() is None, "the program runs on after the watcher left")
        watcher = Watcher()
        self.wait_for_registration(watcher, 1)
        menu, entry = self.exit_entry(self.read_item())
        self.click_and_end(menu, entry, use_event_group=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=["watcher-first", "late-and-restart"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--data-home", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ico", required=True)
    parser.add_argument("--title", required=True, help="the tooltip's title: the product and its version")
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    host = Host(args)
    try:
        getattr(host, args.scenario.replace("-", "_"))()
    except (Failure, dbus.DBusException) as e:
        print("FAILED:", e, flush=True)
        if host.program and host.program.poll() is None:
            host.program.kill()
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
