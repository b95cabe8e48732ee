#!/usr/bin/python3
"""Stand-ins for the parts of a desktop that the Vantrel VPN app talks to on the session bus, and
the questions a test asks of them:

    desktop_services.py serve DIR        owns org.kde.StatusNotifierWatcher and
                                         org.freedesktop.Notifications until killed; records each
                                         notification as a JSON line in DIR/notifications; says
                                         "ready" on standard output once the names are taken
    desktop_services.py item             prints the registered item's Status, IconName, Title and
                                         IconAccessibleDesc, one "key=value" a line
    desktop_services.py menu             prints the item's menu: "label|enabled" a line
    desktop_services.py click LABEL      clicks the menu entry LABEL (through com.canonical.dbusmenu)
    desktop_services.py notifications    prints the recorded notifications, one JSON line each
    desktop_services.py find SUMMARY [BUTTON]
                                         prints the id of the last notification titled SUMMARY
                                         and the action key of its button BUTTON
    desktop_services.py invoke ID ACTION the user chose ACTION in notification ID
    desktop_services.py render-menu FILE draws the item's menu as a PNG (ImageMagick)
    desktop_services.py render FILE      draws the last notification as a PNG (ImageMagick)

Runs under Debian's /usr/bin/python3 (python3-gi) in the session whose DBUS_SESSION_BUS_ADDRESS it
inherits. Client commands exit 1 with the reason on standard error.
"""

import json
import os
import subprocess
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
CONTROL = "network.vantrel.TestDesktop"
CONTROL_PATH = "/network/vantrel/TestDesktop"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
  <interface name="network.vantrel.TestDesktop">
    <method name="Item"><arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <method name="Invoke"><arg type="u" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>""")


def serve(directory):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []
    record = open(os.path.join(directory, "notifications"), "a", buffering=1)
    next_id = [1]

    def call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            (name,) = parameters.unpack()
            service, object_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
            items.append((service, object_path))
            connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (service + object_path,)))
            invocation.return_value(None)
        elif method == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        elif method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
            number = replaces or next_id[0]
            next_id[0] += 1
            record.write(json.dumps({"id": number, "app": app, "replaces": replaces, "icon": icon,
                                     "summary": summary, "body": body, "actions": actions,
                                     "hints": sorted(hints)}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "vantrel tests", "1", "1.2")))
        elif method == "Item":
            if not items:
                invocation.return_dbus_error("network.vantrel.TestDesktop.NoItem", "no item is registered")
            else:
                invocation.return_value(GLib.Variant("(ss)", items[-1]))
        elif method == "Invoke":
            number, action = parameters.unpack()
            connection.emit_signal(None, "/org/freedesktop/Notifications", NOTIFICATIONS, "ActionInvoked",
                                   GLib.Variant("(us)", (number, action)))
            invocation.return_value(None)

    def get_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [service + path for service, path in items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    for path, interface in (("/StatusNotifierWatcher", WATCHER), ("/org/freedesktop/Notifications", NOTIFICATIONS),
                            (CONTROL_PATH, CONTROL)):
        bus.register_object(path, INTERFACES.lookup_interface(interface), call, get_property, None)
    # The names last, so that whoever sees them finds the objects behind them.
    for name in (NOTIFICATIONS, CONTROL, WATCHER):
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            sys.exit(f"desktop_services: {name} is taken")
    print("ready", flush=True)
    GLib.MainLoop().run()


def bus_call(bus, service, path, interface, method, parameters=None, reply=None):
    return bus.call_sync(service, path, interface, method, parameters,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item(bus):
    return bus_call(bus, CONTROL, CONTROL_PATH, CONTROL, "Item", reply="(ss)")


def item_property(bus, service, path, name):
    (value,) = bus_call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)")
    return value


def menu_entries(bus):
    service, path = item(bus)
    menu = item_property(bus, service, path, "Menu")
    bus_call(bus, service, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)), "(b)")
    _, layout = bus_call(bus, service, menu, "com.canonical.dbusmenu", "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        number, properties, _ = child
        if properties.get("type") == "separator" or not properties.get("visible", True):
            continue
        entries.append((number, properties.get("label", "").replace("_", ""), properties.get("enabled", True)))
    return service, menu, entries


def draw_text(text, png, width, background, foreground, border):
    """Draws text as ImageMagick's caption, in the font fontconfig gives for sans."""
    font = subprocess.run(["fc-match", "-f", "%{file}", "sans"], capture_output=True, text=True).stdout
    subprocess.run(["convert", "-size", f"{width}x", "-background", background, "-fill", foreground,
                    *(["-font", font] if font else []), "-pointsize", "15", "-bordercolor", border,
                    "-border", "16", f"caption:{text}", png], check=True)


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "serve":
        serve(sys.argv[2])
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    try:
        if command == "item":
            service, path = item(bus)
            for name in ("Status", "IconName", "Title", "IconAccessibleDesc"):
                print(f"{name}={item_property(bus, service, path, name)}")
        elif command == "menu":
            for _, label, enabled in menu_entries(bus)[2]:
                print(f"{label}|{'enabled' if enabled else 'disabled'}")
        elif command == "click":
            service, menu, entries = menu_entries(bus)
            matches = [number for number, label, enabled in entries if label == sys.argv[2] and enabled]
            if not matches:
                sys.exit(f"desktop_services: no enabled menu entry {sys.argv[2]!r} in {entries}")
            bus_call(bus, service, menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (matches[0], "clicked", GLib.Variant("i", 0), 0)))
        elif command == "notifications":
            directory = os.environ.get("VANTREL_TEST_DESKTOP", os.path.expanduser("~/desktop"))
            with open(os.path.join(directory, "notifications")) as recorded:
                sys.stdout.write(recorded.read())
        elif command == "find":
            directory = os.environ.get("VANTREL_TEST_DESKTOP", os.path.expanduser("~/desktop"))
            with open(os.path.join(directory, "notifications")) as recorded:
                found = [json.loads(line) for line in recorded.read().splitlines()]
            found = [n for n in found if n["summary"] == sys.argv[2]]
            if not found:
                sys.exit(f"desktop_services: no notification titled {sys.argv[2]!r}")
            last = found[-1]
            actions = dict(zip(last["actions"][1::2], last["actions"][0::2]))
            if len(sys.argv) > 3 and sys.argv[3] not in actions:
                sys.exit(f"desktop_services: no button {sys.argv[3]!r} in {last}")
            print(last["id"], actions.get(sys.argv[3], "") if len(sys.argv) > 3 else "")
        elif command == "render-menu":
            lines = [("  " if enabled else "  (") + label + ("" if enabled else ")")
                     for _, label, enabled in menu_entries(bus)[2]]
            draw_text("\n".join(lines), sys.argv[2], 260, "#f6f5f4", "#202020", "#f6f5f4")
        elif command == "invoke":
            bus_call(bus, CONTROL, CONTROL_PATH, CONTROL, "Invoke",
                     GLib.Variant("(us)", (int(sys.argv[2]), sys.argv[3])))
        elif command == "render":
            directory = os.environ.get("VANTREL_TEST_DESKTOP", os.path.expanduser("~/desktop"))
            with open(os.path.join(directory, "notifications")) as recorded:
                last = json.loads(recorded.read().splitlines()[-1])
            buttons = "   ".join(f"[ {label} ]" for label in last["actions"][1::2] if label)
            text = f"{last['summary']}\n{last['body']}" + (f"\n\n{buttons}" if buttons else "")
            draw_text(text, sys.argv[2], 420, "#2b2f33", "#f0f0f0", "#2b2f33")
        else:
            sys.exit(__doc__)
    except GLib.Error as error:
        sys.exit(f"desktop_services: {error.message}")


if __name__ == "__main__":
    main()
