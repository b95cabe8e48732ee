#!/usr/bin/python3
"""Drives the Vantrel VPN window through the accessibility tree, as a screen reader or a person
with a mouse would: finds the window, reads texts, clicks buttons. One step per run; the window
lives on between runs, so the caller can look at the system between steps.

    gui_driver.py window [TIMEOUT]             waits for the window; prints "window X Y W H"
    gui_driver.py text NAME PREFIX... [--timeout S]
                                               waits until the text of the element NAME begins
                                               with one of the PREFIXes; prints it
    gui_driver.py contains NAME PIECE [--timeout S]
                                               waits until the text of the element NAME holds
                                               PIECE; prints that text
    gui_driver.py read NAME                    prints the text of the element NAME
    gui_driver.py click NAME [--timeout S]     waits until the button NAME can be pressed, presses it
    gui_driver.py buttons                      prints the names of the buttons on show
    gui_driver.py tree                         prints the window's accessibility tree

An element is found by its accessible name; a label without one is found by its text. Exits 1
with the window's tree on standard error when what it waits for does not come. The window is the
frame, dialog or alert titled VANTREL_GUI_WINDOW, "Vantrel VPN" by default; click also ticks a
check box and flips a switch.

Runs under Debian's /usr/bin/python3 (python3-pyatspi), inside the session whose DISPLAY and
DBUS_SESSION_BUS_ADDRESS it inherits.
"""

import argparse
import os
import sys
import time

import pyatspi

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
                if child is not None and child.getRole() in WINDOW_ROLES and child.name == WINDOW_TITLE:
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
    for node in walk(find_window()):
        if role is not None and node.getRole() not in (role if isinstance(role, tuple) else (role,)):
            continue
        if not showing(node):
            continue
        if node.name == name or (not node.name and node.getRole() == pyatspi.ROLE_LABEL and text_of(node) == name):
            return node
    raise NotYet(f'nothing named "{name}" on show')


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
        text = text_of(node)
        shown_text = "" if text is None or text == node.name else " text=" + repr(text[:200])
        print(f"{'  ' * level}{node.getRoleName()} {node.name!r} [{flags}]{shown_text}", file=out)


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


def buttons():
    names = []
    for node in walk(find_window()):
        if node.getRole() == pyatspi.ROLE_PUSH_BUTTON and showing(node):
            sensitive = node.getState().contains(pyatspi.STATE_SENSITIVE)
            names.append(node.name if sensitive else node.name + " (inactive)")
    return "\n".join(names)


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
    commands.add_parser("buttons")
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
    elif arguments.command == "buttons":
        print(wait(buttons, 5))
    else:
        dump(sys.stdout)


if __name__ == "__main__":
    main()
