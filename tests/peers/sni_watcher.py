"""A StatusNotifierWatcher on the session bus for tests: it takes the tray items that programs
register, tells them a host shows them, and reads an item's properties and menu, and clicks a
menu entry, the way a desktop's tray would."""

import threading

import dbus
import dbus.bus
import dbus.mainloop
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []  # (bus name, object path) in the order registered
        self._name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self._name, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            item = (str(sender), str(service))
        else:
            item = (str(service), "/StatusNotifierItem")
        self.items.append(item)
        self.StatusNotifierItemRegistered(item[0] + item[1])

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array(
                [n + p for n, p in self.items], signature="s"),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties()


def start():
    """Starts the watcher on its own thread; returns it once it owns its name."""
    dbus.mainloop.glib.threads_init()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    ready = threading.Event()
    holder = {}

    def serve():
        holder["watcher"] = Watcher(dbus.SessionBus())
        ready.set()
        GLib.MainLoop().run()

    threading.Thread(target=serve, daemon=True).start()
    ready.wait(10)
    return holder["watcher"]


def _bus():
    # Calls from the test's own thread go over a connection of their own, kept off the main loop
    # that the watcher's thread runs.
    return dbus.bus.BusConnection(dbus.bus.BUS_SESSION, mainloop=dbus.mainloop.NULL_MAIN_LOOP)


def item_properties(item):
    bus = _bus()
    props = bus.get_object(item[0], item[1]).GetAll(ITEM, dbus_interface=PROPERTIES)
    return {str(k): v for k, v in props.items()}


def menu_entries(item):
    """The item's menu as [(id, label or "-" for a separator)], in order."""
    bus = _bus()
    path = item_properties(item)["Menu"]
    _, layout = bus.get_object(item[0], path).GetLayout(0, -1, [], dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        child_id, props, _ = child
        if props.get("type") == "separator":
            entries.append((int(child_id), "-"))
        else:
            entries.append((int(child_id), str(props.get("label", ""))))
    return entries


def click(item, entry_id):
    bus = _bus()
    path = item_properties(item)["Menu"]
    bus.get_object(item[0], path).Event(
        dbus.Int32(entry_id), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
        dbus_interface=MENU)


def process_of(item):
    bus = _bus()
    daemon = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    return int(daemon.GetConnectionUnixProcessID(item[0], dbus_interface="org.freedesktop.DBus"))
