#!/usr/bin/python3
"""A stand-in for the desktop portal's Settings interface, on a private
session bus: it answers the appearance setting "color-scheme" and, for each
line "dark", "light" or "none" on its standard input, takes that value and
sends SettingChanged, as a desktop does when the user switches its theme.

Usage: portal-standin.py <initial scheme> [hold]. Prints "ready" once it owns
the portal's name and "changed <scheme>" after each signal. With "hold" it
answers reads only when told, as a portal busy starting up does: it prints
"asked" for each read and answers those held so far on a line "answer",
printing "answered"."""
import sys

from gi.repository import Gio, GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
INTERFACE = 'org.freedesktop.portal.Settings'
NAMESPACE = 'org.freedesktop.appearance'
KEY = 'color-scheme'
SCHEMES = {'none': 0, 'dark': 1, 'light': 2}
INTROSPECTION = f'''
<node>
  <interface name="{INTERFACE}">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="ReadOne">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/>
      <arg type="s" name="key"/>
      <arg type="v" name="value"/>
    </signal>
  </interface>
</node>
'''

state = {'scheme': SCHEMES[sys.argv[1]], 'connection': None}
HOLD = sys.argv[2:] == ['hold']
held = []


def on_call(connection, sender, path, interface, method, parameters, invocation):
    namespace, key = parameters.unpack()
    if (namespace, key) != (NAMESPACE, KEY):
        invocation.return_dbus_error('org.freedesktop.portal.Error.NotFound', 'Requested setting not found')
        return
    value = GLib.Variant('u', state['scheme'])
    # The older Read answers the value wrapped once more, as real portals do.
    if method == 'Read':
        value = GLib.Variant('v', value)
    if HOLD:
        held.append((invocation, GLib.Variant('(v)', (value,))))
        print('asked', flush=True)
    else:
        invocation.return_value(GLib.Variant('(v)', (value,)))


def on_bus(connection, name):
    state['connection'] = connection
    info = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION).interfaces[0]
    connection.register_object(PATH, info, on_call, None, None)


def on_name(connection, name):
    print('ready', flush=True)


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    scheme = line.strip()
    if scheme == 'answer':
        for invocation, value in held:
            invocation.return_value(value)
        held.clear()
        state['connection'].flush_sync(None)
        print('answered', flush=True)
        return True
    state['scheme'] = SCHEMES[scheme]
    state['connection'].emit_signal(
        None, PATH, INTERFACE, 'SettingChanged',
        GLib.Variant('(ssv)', (NAMESPACE, KEY, GLib.Variant('u', state['scheme']))))
    state['connection'].flush_sync(None)
    print('changed', scheme, flush=True)
    return True


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
loop.run()
