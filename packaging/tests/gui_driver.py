#!/usr/bin/python3
"""Drives the Vantrel VPN window through the accessibility tree and real key events, as a screen
reader, a person with a mouse or one with a keyboard would: finds the window, reads texts, clicks
buttons, types keys. One step per run; the window lives on between runs, so the caller can look
at the system between steps.

    gui_driver.py window [TIMEOUT]             waits for the window; prints "window X Y W H"
    gui_driver.py title TITLE [--timeout S]    waits until the window's title is TITLE
    gui_driver.py label NAME [--timeout S]     prints the accessible name and the text of the label
                                               NAME; fails unless they are the same
    gui_driver.py focused NAME [--timeout S]   waits until the control NAME has the keyboard focus;
                                               "A|B" waits for either
    gui_driver.py focus NAME                   gives the control NAME the keyboard focus, as a
                                               screen reader can
    gui_driver.py expanded NAME yes|no [--timeout S]
                                               waits until the disclosure NAME is open (yes) or
                                               closed (no)
    gui_driver.py walk KEY NAME...             presses KEY (e.g. Tab, shift+Tab) once per NAME and
                                               waits each time for the focus to reach that NAME;
                                               prints the path
    gui_driver.py announced KEY PREFIX [--timeout S]
                                               presses KEY ("none": no key) and waits for an
                                               announcement (object:announcement) that begins
                                               with PREFIX; prints it
    gui_driver.py text NAME PREFIX... [--timeout S]
                                               waits until the text of the element NAME begins
                                               with one of the PREFIXes; prints it
    gui_driver.py contains NAME PIECE [--timeout S]
                                               waits until the text of the element NAME holds
                                               PIECE; prints that text
    gui_driver.py read NAME                    prints the text of the element NAME
    gui_driver.py click NAME [--timeout S]     waits until the button NAME can be pressed, presses it
    gui_driver.py press KEY                    presses KEY (e.g. Escape) in the window
    gui_driver.py buttons                      prints the names of the buttons on show
    gui_driver.py absent PIECE                 fails if a text or name on show in the window holds
                                               PIECE
    gui_driver.py closes KEY [--timeout S]     presses KEY and waits until the window is gone
    gui_driver.py uncovered                    fails, naming them, if other windows lie over the
                                               application's window on the screen
    gui_driver.py tree                         prints the window's accessibility tree

An element is found by its accessible description, which says what it is ("State", "Details",
"Helper log"), else by its accessible name (a button's, or a label's visible text). Keys are typed
through XTest into the window the runner's trace (VANTREL_RUNNER_TRACE) names, or into the one
titled VANTREL_GUI_WINDOW when that is set, after giving it the input focus as a window manager
would. Exits 1 with the window's tree on standard error when what
it waits for does not come. The window is the frame, dialog or alert titled VANTREL_GUI_WINDOW, "Vantrel VPN"
by default (the main window's title may go on with " — " and its state); click also ticks a check
box and flips a switch.

Runs under Debian's /usr/bin/python3 (python3-pyatspi, libxtst6), inside the session whose DISPLAY
and DBUS_SESSION_BUS_ADDRESS it inherits.
"""

import argparse
import ctypes
import os
import re
import sys
import time

import pyatspi
from gi.repository import GLib

# The window's title begins with the product's name; the main window's state follows it.
WINDOW_TITLE = os.environ.get("VANTREL_GUI_WINDOW", "Vantrel VPN")
WINDOW_ROLES = (pyatspi.ROLE_FRAME, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT)
POLL_SECONDS = 0.05


class NotYet(Exception):
    """What a step waits for is not there yet."""


def find_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        try:
            application = desktop.getChildAtIndex(index)
            if application is None:
                continue
            for child_index in range(application.childCount):
                child = application.getChildAtIndex(child_index)
                if (child is not None and child.getRole() in WINDOW_ROLES
                        and (child.name == WINDOW_TITLE or child.name.startswith(WINDOW_TITLE + " — "))):
                    return child
        except Exception:  # an application that went away while it was asked
            continue
    raise NotYet(f'no window named "{WINDOW_TITLE}"')


def walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from walk(child)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return None


def showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def find(name, role=None):
    roles = None if role is None else (role if isinstance(role, tuple) else (role,))
    shown = [node for node in walk(find_window())
             if showing(node) and (roles is None or node.getRole() in roles)]
    for node in shown:
        if node.description == name:
            return node
    for node in shown:
        if node.name == name or (not node.name and node.getRole() == pyatspi.ROLE_LABEL and text_of(node) == name):
            return node
    raise NotYet(f'nothing described or named "{name}" on show')


def focused():
    for node in walk(find_window()):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return node
    return None


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("window_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


INPUT_OUTPUT = 1
IS_VIEWABLE = 2


class Display:
    """The X server through Xlib: its top-level windows, and real key events through XTest."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        self.x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            sys.exit("gui_driver: cannot open the display")

    def top_level(self):
        """The root's children from the bottom of the stack to the top: (xid, title, attributes)."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x11.XQueryTree(self.display, self.x11.XDefaultRootWindow(self.display), ctypes.byref(root),
                                   ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
            sys.exit("gui_driver: the X server lists no windows")
        xids = [children[index] for index in range(count.value)]
        if children:
            self.x11.XFree(children)
        windows = []
        for xid in xids:
            attributes = XWindowAttributes()
            if not self.x11.XGetWindowAttributes(self.display, xid, ctypes.byref(attributes)):
                continue  # gone while it was asked
            name = ctypes.c_char_p()
            title = ""
            if self.x11.XFetchName(self.display, xid, ctypes.byref(name)) and name.value is not None:
                title = name.value.decode("latin-1")
                self.x11.XFree(name)
            windows.append((xid, title, attributes))
        return windows

    def titled(self, title):
        """The window on show titled title, the main window by the runner's trace when title is None."""
        if title is None:
            return application_xid()
        for xid, name, attributes in self.top_level():
            if name == title and attributes.map_state == IS_VIEWABLE:
                return xid
        sys.exit(f'gui_driver: no window titled "{title}" on show')

    def covering(self, xid):
        """The windows on show above xid that hide some of it, as "title (W×H+X+Y)"."""
        windows = self.top_level()
        below = [index for index, (each, _, _) in enumerate(windows) if each == xid]
        if not below:
            sys.exit(f"gui_driver: the application's window {xid:#x} is not on the screen")
        mine = windows[below[0]][2]
        found = []
        for _, title, other in windows[below[0] + 1:]:
            if other.map_state != IS_VIEWABLE or other.window_class != INPUT_OUTPUT:
                continue
            if (other.x < mine.x + mine.width and mine.x < other.x + other.width
                    and other.y < mine.y + mine.height and mine.y < other.y + other.height):
                found.append(f"{title or 'untitled'} ({other.width}×{other.height}+{other.x}+{other.y})")
        return found

    MODIFIERS = {"shift": "Shift_L", "alt": "Alt_L", "ctrl": "Control_L"}

    def press(self, chord):
        """Types a chord such as "Tab", "shift+Tab" or "alt+c": all keys down in order, then up."""
        keycodes = []
        for part in chord.split("+"):
            keysym = self.x11.XStringToKeysym(self.MODIFIERS.get(part, part).encode())
            keycode = self.x11.XKeysymToKeycode(self.display, keysym) if keysym else 0
            if not keycode:
                sys.exit(f'gui_driver: no key "{part}" on this display')
            keycodes.append(keycode)
        # Xvfb has no window manager to hand the window the keyboard.
        target = self.titled(os.environ.get("VANTREL_GUI_WINDOW"))
        self.x11.XSetInputFocus(self.display, target, 1, 0)  # RevertToParent, CurrentTime
        self.x11.XSync(self.display, 0)
        for keycode in keycodes:
            self.xtst.XTestFakeKeyEvent(self.display, keycode, 1, 0)
        for keycode in reversed(keycodes):
            self.xtst.XTestFakeKeyEvent(self.display, keycode, 0, 0)
        self.x11.XSync(self.display, 0)


def application_xid():
    trace = os.environ.get("VANTREL_RUNNER_TRACE", "")
    try:
        with open(trace, encoding="utf-8") as lines:
            shown = [match.group(1) for line in lines if (match := re.search(r"^window-shown.* xid=(0x[0-9a-f]+)", line))]
    except OSError as error:
        sys.exit(f"gui_driver: the runner's trace cannot be read: {error}")
    if not shown:
        sys.exit("gui_driver: the runner's trace names no window")
    return int(shown[-1], 16)


def dump(out):
    try:
        window = find_window()
    except NotYet as missing:
        print(missing, file=out)
        return
    depth = {window: 0}
    for node in walk(window):
        level = depth.get(node, 0)
        for index in range(node.childCount):
            depth[node.getChildAtIndex(index)] = level + 1
        states = node.getState()
        flags = "".join(flag for flag, state in (("s", pyatspi.STATE_SHOWING), ("e", pyatspi.STATE_SENSITIVE))
                        if states.contains(state))
        if states.contains(pyatspi.STATE_FOCUSED):
            flags += "f"
        text = text_of(node)
        shown_text = "" if text is None or text == node.name else " text=" + repr(text[:200])
        described = f" ({node.description})" if node.description else ""
        print(f"{'  ' * level}{node.getRoleName()} {node.name!r}{described} [{flags}]{shown_text}", file=out)


def wait(step, timeout):
    """Runs step until it stops raising NotYet or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return step()
        except NotYet as missing:
            if time.monotonic() >= deadline:
                print(f"gui_driver: after {timeout:g} s: {missing}", file=sys.stderr)
                dump(sys.stderr)
                sys.exit(1)
        time.sleep(POLL_SECONDS)


def window_step():
    window = find_window()
    if not showing(window):
        raise NotYet("the window is not on show")
    component = window.queryComponent()
    x, y, width, height = component.getExtents(pyatspi.DESKTOP_COORDS)
    return f"window {x} {y} {width} {height}"


def text_step(name, prefixes):
    def step():
        text = text_of(find(name))
        if text is None or not any(text.startswith(prefix) for prefix in prefixes):
            raise NotYet(f'"{name}" says {text!r}, not one of {prefixes}')
        return text
    return step


def contains_step(name, piece):
    def step():
        text = text_of(find(name))
        if text is None or piece not in text:
            raise NotYet(f'"{name}" does not say {piece!r}: {text!r}')
        return text
    return step


CLICKABLE_ROLES = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_TOGGLE_BUTTON)


def click_step(name):
    def step():
        button = find(name, CLICKABLE_ROLES)
        if not button.getState().contains(pyatspi.STATE_SENSITIVE):
            raise NotYet(f'the button "{name}" is not active')
        action = button.queryAction()
        names = [action.getName(index) for index in range(action.nActions)]
        chosen = [n for n in ("click", "toggle") if n in names]
        if not chosen:
            raise NotYet(f'the button "{name}" offers no click: {names}')
        action.doAction(names.index(chosen[0]))
        return f'clicked "{name}"'
    return step


def title_step(expected):
    def step():
        title = find_window().name
        if title != expected:
            raise NotYet(f"the window's title is {title!r}, not {expected!r}")
        return title
    return step


def label_step(name):
    def step():
        node = find(name)
        text = text_of(node)
        if node.name != text:
            raise NotYet(f'"{name}" is named {node.name!r} but shows {text!r}')
        return f"name={node.name!r} description={node.description!r} text={text!r}"
    return step


def focused_step(name):
    def step():
        node = focused()
        if node is None or node.name not in name.split("|"):
            raise NotYet(f'the focus is on {node.name if node else None!r}, not on "{name}"')
        return f"{node.getRoleName()} {node.name!r}"
    return step


def focus_step(name):
    def step():
        node = find(name, CLICKABLE_ROLES)
        if not node.queryComponent().grabFocus():
            raise NotYet(f'"{name}" does not take the focus')
        return wait(focused_step(name), 5)
    return step


def expanded_step(name, wanted):
    def step():
        nodes = [node for node in walk(find_window())
                 if showing(node) and node.name == name and node.getState().contains(pyatspi.STATE_EXPANDABLE)]
        if not nodes:
            raise NotYet(f'no disclosure "{name}" on show')
        state = "yes" if nodes[0].getState().contains(pyatspi.STATE_EXPANDED) else "no"
        if state != wanted:
            raise NotYet(f'"{name}" is expanded: {state}, not {wanted}')
        return f'"{name}" expanded: {state}'
    return step


def walk_keys(key, names):
    keyboard = Display()
    path = []
    for name in names:
        keyboard.press(key)
        path.append(wait(focused_step(name), 5))
    return " → ".join(path)


def announced(key, prefix, timeout):
    """Listens for announcements while the key is typed; returns the first that begins with prefix."""
    heard = []
    result = []

    def on_event(event):
        text = event.any_data if isinstance(event.any_data, str) else ""
        heard.append(text)
        if text.startswith(prefix) and not result:
            result.append(text)
            pyatspi.Registry.stop()

    def give_up():
        pyatspi.Registry.stop()
        return False

    def type_key():
        if key != "none":
            Display().press(key)
        return False

    pyatspi.Registry.registerEventListener(on_event, "object:announcement")
    GLib.timeout_add(300, type_key)
    GLib.timeout_add(int(timeout * 1000), give_up)
    pyatspi.Registry.start()
    pyatspi.Registry.deregisterEventListener(on_event, "object:announcement")
    if not result:
        print(f"gui_driver: after {key} no announcement began with {prefix!r}; heard: {heard}", file=sys.stderr)
        dump(sys.stderr)
        sys.exit(1)
    return result[0]


def buttons():
    names = []
    for node in walk(find_window()):
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(node):
            sensitive = node.getState().contains(pyatspi.STATE_SENSITIVE)
            names.append(node.name if sensitive else node.name + " (inactive)")
    return "\n".join(names)


def absent_step(piece):
    def step():
        for node in walk(find_window()):
            text = text_of(node)
            if showing(node) and (piece in node.name or (text is not None and piece in text)):
                return f'"{piece}" is on show: {node.getRoleName()} {node.name!r} text={text!r}'
        return None
    return step


def closes(key, timeout):
    """Presses key in the window and waits until the window is neither there nor on show."""
    Display().press(key)

    def step():
        try:
            window = find_window()
        except NotYet:
            return f"after {key} the window is gone"
        if showing(window):
            raise NotYet(f"after {key} the window is still on show")
        return f"after {key} the window is hidden"
    return wait(step, timeout)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    window = commands.add_parser("window")
    window.add_argument("timeout", type=float, nargs="?", default=10)
    text = commands.add_parser("text")
    text.add_argument("name")
    text.add_argument("prefixes", nargs="+")
    text.add_argument("--timeout", type=float, default=10)
    contains = commands.add_parser("contains")
    contains.add_argument("name")
    contains.add_argument("piece")
    contains.add_argument("--timeout", type=float, default=10)
    read = commands.add_parser("read")
    read.add_argument("name")
    click = commands.add_parser("click")
    click.add_argument("name")
    click.add_argument("--timeout", type=float, default=10)
    title = commands.add_parser("title")
    title.add_argument("title")
    title.add_argument("--timeout", type=float, default=10)
    label = commands.add_parser("label")
    label.add_argument("name")
    label.add_argument("--timeout", type=float, default=5)
    focus = commands.add_parser("focused")
    focus.add_argument("name")
    focus.add_argument("--timeout", type=float, default=10)
    give_focus = commands.add_parser("focus")
    give_focus.add_argument("name")
    expanded = commands.add_parser("expanded")
    expanded.add_argument("name")
    expanded.add_argument("wanted", choices=("yes", "no"))
    expanded.add_argument("--timeout", type=float, default=5)
    walk_keys_parser = commands.add_parser("walk")
    walk_keys_parser.add_argument("key")
    walk_keys_parser.add_argument("names", nargs="+")
    announce = commands.add_parser("announced")
    announce.add_argument("key")
    announce.add_argument("prefix")
    announce.add_argument("--timeout", type=float, default=15)
    press = commands.add_parser("press")
    press.add_argument("key")
    commands.add_parser("buttons")
    absent = commands.add_parser("absent")
    absent.add_argument("piece")
    close = commands.add_parser("closes")
    close.add_argument("key")
    close.add_argument("--timeout", type=float, default=10)
    commands.add_parser("uncovered")
    commands.add_parser("tree")
    arguments = parser.parse_args()

    if arguments.command == "window":
        print(wait(window_step, arguments.timeout))
    elif arguments.command == "text":
        print(wait(text_step(arguments.name, arguments.prefixes), arguments.timeout))
    elif arguments.command == "contains":
        print(wait(contains_step(arguments.name, arguments.piece), arguments.timeout))
    elif arguments.command == "read":
        print(wait(lambda: text_of(find(arguments.name)) or "", 5))
    elif arguments.command == "click":
        print(wait(click_step(arguments.name), arguments.timeout))
    elif arguments.command == "title":
        print(wait(title_step(arguments.title), arguments.timeout))
    elif arguments.command == "label":
        print(wait(label_step(arguments.name), arguments.timeout))
    elif arguments.command == "focused":
        print(wait(focused_step(arguments.name), arguments.timeout))
    elif arguments.command == "focus":
        print(wait(focus_step(arguments.name), 5))
    elif arguments.command == "expanded":
        print(wait(expanded_step(arguments.name, arguments.wanted), arguments.timeout))
    elif arguments.command == "walk":
        print(walk_keys(arguments.key, arguments.names))
    elif arguments.command == "announced":
        print(announced(arguments.key, arguments.prefix, arguments.timeout))
    elif arguments.command == "press":
        Display().press(arguments.key)
        print(f"pressed {arguments.key}")
    elif arguments.command == "buttons":
        print(wait(buttons, 5))
    elif arguments.command == "absent":
        shown = wait(absent_step(arguments.piece), 5)
        if shown is not None:
            print(f"gui_driver: {shown}", file=sys.stderr)
            dump(sys.stderr)
            sys.exit(1)
    elif arguments.command == "closes":
        print(closes(arguments.key, arguments.timeout))
    elif arguments.command == "uncovered":
        covering = Display().covering(application_xid())
        if covering:
            sys.exit("gui_driver: over the application's window: " + ", ".join(covering))
    else:
        dump(sys.stdout)


if __name__ == "__main__":
    main()
