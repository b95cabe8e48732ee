#!/usr/bin/python3
"""Launches the desktop app again and again and times, from the moment it is started, when its
window appears and when the state line first shows a state (not "Checking…"). The window counts
as shown when the runner's trace (VANTREL_RUNNER_TRACE) says so, right after it asked GTK to map
it; with VANTREL_RUNNER_TRACE_TIMES=1 each trace line carries the monotonic time it was written, so
the figure is exact (the file is looked at every 2 ms only to know when to go on). The first state
is read from the accessibility event the state line sends, as a screen reader gets it, so that
figure includes what the accessibility bridge costs. Each launch is a first instance: the app is
ended and gone before the next starts.

    launch_bench.py RUNNER [--runs N] [--timeout S] [--no-bridge] [--name NAME] [--json FILE]
                           [--drive CYCLES]
    launch_bench.py --verdict REFERENCE.json APP.json DRIVE.json

--name names the series in the summary (e.g. "reference" for the minimal GTK 3 window that
run.sh measures in the same run).

--no-bridge starts the app without the accessibility bridge (NO_AT_BRIDGE=1), to show what the
bridge costs the window; the first state cannot be read then and is not waited for.

--drive works each launch, once its first state is there, through CYCLES rounds of Connect and
Disconnect by the accessibility tree, as a person with a screen reader would, and reads from the
app's trace when each new state line was painted after the event that brought it (the Core's
"up", a helper's reply, the person's click) and every stall of the main loop (the trace's
watchdog notes each lateness of 5 ms or more of a high-priority timer).

--json writes the figures for --verdict, which compares the app with the reference measured in
the same run against the goals and exits 1, saying which goal was missed and by how much, when
one is.

Prints one line per launch, the median time at which each kind of trace line first appeared (where
the time before the window goes), and a summary; exits 1 when a launch shows no window or no state,
saying so. Runs under Debian's /usr/bin/python3 (python3-pyatspi) inside a session with a session
bus.
"""

import argparse
import codecs
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The state line is known by its accessible description; its name is the state itself.
STATE_DESCRIPTION = "State"
STATES = ("Disconnected", "Connected", "Connection lost", "Not set up", "Not available", "Connecting",
          "Disconnecting", "Starting the service")
TRACE_POLL_MS = 2
# How long one step of a drive (a click and the state it brings) may take.
DRIVE_STEP_S = 20

# The goals, against the reference measured in the same run where they are ratios.
WINDOW_RATIO = 1.1
FIRST_STATE_RATIO = 1.5
STATE_CHANGE_MS = 50
STALL_MS = 50


def trace_time(line):
    """The monotonic time in seconds that VANTREL_RUNNER_TRACE_TIMES put at the end of a line."""
    match = re.search(r" t=(\d+)$", line)
    return int(match.group(1)) / 1e6 if match else None


def field(line, key):
    match = re.search(r"(?:^| )" + re.escape(key) + r"=(\S+)", line)
    return match.group(1) if match else None


class Launches:
    def __init__(self, runner, runs, timeout, bridge, drive):
        self.runner = runner
        self.bridge = bridge
        self.runs = runs
        self.timeout = timeout
        self.drive_cycles = drive
        self.results = []
        # Per launch: when each kind of trace line first appeared, in seconds after the start.
        self.timelines = []
        # Per driven launch: (title, cause, ms from the cause to the paint, ms to the
        # accessibility event or None), and the main loop's stalls in ms (before and after the
        # window was shown).
        self.changes = []
        self.stalls_starting = []
        self.stalls_running = []
        self.failures = []
        self.events = {}
        self.process = None
        self.started = 0.0
        self.window = None
        self.state = None
        self.state_text = ""
        self.state_node = None
        # Every text the state line said, with the monotonic time its event arrived.
        self.said = []
        self.deadline_source = 0
        self.trace_source = 0
        self.drive_source = 0
        self.trace = os.path.join(tempfile.mkdtemp(), "trace")
        # Without the bridge nothing is read from the accessibility bus, which then is not started.
        if bridge:
            import pyatspi
            self.pyatspi = pyatspi
            pyatspi.Registry.registerEventListener(self.on_event, "object:text-changed")
            # The accessibility bus and its registry are up before the first launch is timed.
            pyatspi.Registry.getDesktop(0).childCount
            # Without gil=False the registry's loop sleeps 10 ms in an idle callback of its own, and
            # every time measured here would be rounded up to the next such sleep.
            self.run = lambda: pyatspi.Registry.start(gil=False)
            self.stop = pyatspi.Registry.stop
        else:
            loop = GLib.MainLoop()
            self.run, self.stop = loop.run, loop.quit

    def launch(self):
        self.window = None
        self.state = None
        self.state_text = ""
        self.state_node = None
        self.said = []
        self.events = {}
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        environment = dict(os.environ, VANTREL_RUNNER_TRACE=self.trace, VANTREL_RUNNER_TRACE_TIMES="1")
        if not self.bridge:
            environment["NO_AT_BRIDGE"] = "1"
        self.started = time.monotonic()
        self.process = subprocess.Popen([self.runner], env=environment, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.trace_source = GLib.timeout_add(TRACE_POLL_MS, self.look_at_trace)
        self.deadline_source = GLib.timeout_add(int(self.timeout * 1000), self.give_up)
        return False

    def trace_lines(self):
        try:
            with open(self.trace, encoding="utf-8") as trace:
                return trace.read().splitlines()
        except FileNotFoundError:
            return []

    def look_at_trace(self):
        seen = time.monotonic()
        for line in self.trace_lines():
            at = trace_time(line)
            self.events.setdefault(line.split(" ", 1)[0].strip(), (at if at is not None else seen) - self.started)
        if "window-shown" not in self.events:
            return True
        self.window = self.events["window-shown"]
        self.trace_source = 0
        self.first_state_maybe_done()
        return False

    def first_state_maybe_done(self):
        if self.window is None or (self.bridge and self.state is None):
            return
        if self.drive_cycles:
            if self.drive_source == 0:
                self.start_drive()
        else:
            self.finish()

    def give_up(self):
        self.deadline_source = 0
        if self.drive_source:
            self.failures.append(f"launch {len(self.results) + 1}: the drive stopped at: {self.drive_step}")
        self.finish()
        return False

    def on_event(self, event):
        now = time.monotonic()
        if self.process is None:
            return
        try:
            source = event.source
            if not event.type.startswith("object:text-changed") or source.description != STATE_DESCRIPTION:
                return
            text = source.queryText()
            said = text.getText(0, text.characterCount)
        except Exception:  # the app went away while it was asked
            return
        self.state_node = source
        self.said.append((now, said))
        if self.state is None and said.startswith(STATES):
            self.state = now - self.started
            self.state_text = said
            self.first_state_maybe_done()

    # The drive: Connect, wait for "Connected", Disconnect, wait for "Disconnected", CYCLES times.
    def start_drive(self):
        self.drive_plan = []
        for _ in range(self.drive_cycles):
            self.drive_plan += [("Connect", "Connected"), ("Disconnect", "Disconnected")]
        self.drive_step = "the first state"
        self.drive_wanted = None
        GLib.source_remove(self.deadline_source)
        self.deadline_source = GLib.timeout_add(DRIVE_STEP_S * 1000, self.give_up)
        self.drive_source = GLib.timeout_add(20, self.drive)

    def drive(self):
        current = self.said[-1][1] if self.said else ""
        if self.drive_wanted is not None and not current.startswith(self.drive_wanted):
            return True
        if not self.drive_plan:
            self.drive_source = 0
            # The last paint and the watchdog's lines are in by now.
            GLib.timeout_add(200, self.finish)
            return False
        button, wanted = self.drive_plan[0]
        node = self.find_button(button)
        if node is None:
            return True
        self.drive_plan.pop(0)
        self.drive_step = f'{button} (waiting for "{wanted}")'
        self.drive_wanted = wanted
        GLib.source_remove(self.deadline_source)
        self.deadline_source = GLib.timeout_add(DRIVE_STEP_S * 1000, self.give_up)
        try:
            action = node.queryAction()
            names = [action.getName(index) for index in range(action.nActions)]
            action.doAction(names.index("click"))
        except Exception as error:
            self.failures.append(f'launch {len(self.results) + 1}: "{button}" could not be clicked: {error}')
            self.drive_source = 0
            self.finish()
            return False
        return True

    def find_button(self, name):
        pyatspi = self.pyatspi
        if self.state_node is None:
            return None
        try:
            window = self.state_node
            while window.parent is not None and window.getRole() not in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW):
                window = window.parent
            stack = [window]
            while stack:
                node = stack.pop()
                if (node.getRole() == pyatspi.ROLE_PUSH_BUTTON and node.name == name
                        and node.getState().contains(pyatspi.STATE_SHOWING)
                        and node.getState().contains(pyatspi.STATE_SENSITIVE)):
                    return node
                stack.extend(node.getChildAtIndex(index) for index in range(node.childCount))
        except Exception:
            return None
        return None

    def read_trace(self):
        """The launch's state changes once the window was shown, and its stalls, from its trace."""
        lines = self.trace_lines()
        shown = next((trace_time(line) for line in lines if line.startswith("window-shown")), None)
        for line in lines:
            if line.startswith("main-loop-stall "):
                ms = float(field(line, "ms"))
                at = trace_time(line)
                (self.stalls_running if shown is not None and at is not None and at > shown
                 else self.stalls_starting).append(ms)
            elif line.startswith("state-on-screen ") and shown is not None:
                # The trace writes the title with C escapes ("Connecting\342\200\246").
                quoted = re.match(r'state-on-screen "((?:[^"\\]|\\.)*)"', line).group(1)
                title = codecs.escape_decode(quoted.encode("ascii"))[0].decode("utf-8")
                cause = field(line, "cause")
                cause_at = int(field(line, "cause-t")) / 1e6
                changed_at = int(field(line, "changed-t")) / 1e6
                painted_at = int(field(line, "painted-t")) / 1e6
                if cause == "none" or painted_at < shown:
                    continue
                heard = next((at for at, said in self.said if at >= changed_at and said.startswith(title)), None)
                self.changes.append((title, cause, (painted_at - cause_at) * 1000,
                                     None if heard is None else (heard - cause_at) * 1000))

    def finish(self):
        for source in (self.deadline_source, self.trace_source, self.drive_source):
            if source:
                GLib.source_remove(source)
        self.deadline_source = self.trace_source = self.drive_source = 0
        process, self.process = self.process, None
        if process is None:
            return False
        if self.bridge:
            self.read_trace()
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            self.failures.append(f"launch {len(self.results) + 1}: the app did not end on SIGTERM within 5 s")
        self.results.append((self.window, self.state, self.state_text))
        self.timelines.append(self.events)
        number = len(self.results)
        if self.bridge:
            print(f"launch {number}: window {milliseconds(self.window)}, first state {milliseconds(self.state)}"
                  f" ({self.state_text.splitlines()[0] if self.state_text else 'none'})", flush=True)
        else:
            print(f"launch {number} without the accessibility bridge: window {milliseconds(self.window)}",
                  flush=True)
        if number < self.runs:
            # A moment for the session bus to forget the app's name before the next first instance.
            GLib.timeout_add(200, self.launch)
        else:
            self.stop()
        return False


def milliseconds(seconds):
    return "none" if seconds is None else f"{seconds * 1000:.0f} ms"


def spread(values):
    """median, min and max of values in ms (from seconds)."""
    values = sorted(v * 1000 for v in values)
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "n": len(values)}


def summary(name, values):
    if None in values:
        return f"{name}: missing in {values.count(None)} of {len(values)} launches"
    s = spread(values)
    return f"{name}: median {s['median']:.0f} ms, min {s['min']:.0f} ms, max {s['max']:.0f} ms ({s['n']} launches)"


def print_timeline(timelines):
    """The median time at which each kind of trace line first appeared: where the time goes."""
    kinds = list(dict.fromkeys(kind for timeline in timelines for kind in timeline))
    kinds.sort(key=lambda kind: statistics.median(t[kind] for t in timelines if kind in t))
    steps = [f"{kind} {statistics.median(t[kind] for t in timelines if kind in t) * 1000:.1f}"
             for kind in kinds]
    print("trace, median ms after the start: " + ", ".join(steps))


def print_drive(launches, prefix):
    by_cause = {}
    for title, cause, painted, heard in launches.changes:
        by_cause.setdefault(cause, []).append((title, painted, heard))
    for cause, rows in sorted(by_cause.items()):
        painted = [p for _, p, _ in rows]
        heard = [h for _, _, h in rows if h is not None]
        titles = ", ".join(sorted({t for t, _, _ in rows}))
        line = (f"{prefix}state on screen after {cause} ({titles}): median {statistics.median(painted):.1f} ms,"
                f" max {max(painted):.1f} ms ({len(rows)} changes)")
        if heard:
            line += f"; in the accessibility tree: median {statistics.median(heard):.1f} ms, max {max(heard):.1f} ms"
        print(line)
    running = max(launches.stalls_running, default=None)
    starting = max(launches.stalls_starting, default=None)
    print(f"{prefix}longest main-loop stall once the window was shown: "
          + ("under 5 ms" if running is None else f"{running:.1f} ms")
          + "; while starting (before the window): "
          + ("under 5 ms" if starting is None else f"{starting:.1f} ms"))


def verdict(paths):
    """Compares the app with the reference against the goals; returns the exit status."""
    reference, app, drive = (json.load(open(path, encoding="utf-8")) for path in paths)
    missed = []
    print("Goals (medians; the ratios are against the reference measured in this run):")

    def ratio_goal(what, key, limit):
        ref, mine = reference[key]["median"], app[key]["median"]
        ratio = mine / ref
        met = ratio <= limit
        print(f"  {what}: app {mine:.1f} ms / reference {ref:.1f} ms = {ratio:.2f}× (goal ≤ {limit}×):"
              f" {'met' if met else 'MISSED'}")
        if not met:
            missed.append(f"{what} is {ratio:.2f}× the reference's, over {limit}× by "
                          f"{mine - ref * limit:.1f} ms")

    ratio_goal("window shown", "window", WINDOW_RATIO)
    ratio_goal("first state", "first_state", FIRST_STATE_RATIO)
    changes = drive["changes"] + app["changes"]
    worst = max(changes, key=lambda row: max(row[2], row[3] or 0), default=None)
    if worst is None:
        print("  state change on screen: not measured (no driven change)")
        missed.append("no state change was measured")
    else:
        slowest = max(max(row[2], row[3] or 0) for row in changes)
        met = slowest <= STATE_CHANGE_MS
        print(f"  state change on screen after its event: slowest {slowest:.1f} ms of {len(changes)} changes"
              f' ("{worst[0]}" after {worst[1]}; goal ≤ {STATE_CHANGE_MS} ms): {"met" if met else "MISSED"}')
        if not met:
            missed.append(f'"{worst[0]}" reached the screen {slowest:.1f} ms after {worst[1]}')
    # The start itself (GTK's set-up and the window being built, before it is shown) is one long
    # turn of the loop by design; it is told, and the goal holds for the app at work.
    stalls = drive["stalls_running"] + app["stalls_running"]
    longest = max(stalls, default=0.0)
    starting = max(drive["stalls_starting"] + app["stalls_starting"], default=0.0)
    met = longest < STALL_MS
    print(f"  main loop once the window is shown: longest stall {'under 5' if not stalls else f'{longest:.1f}'} ms"
          f" over every launch and the drive (goal < {STALL_MS} ms): {'met' if met else 'MISSED'};"
          f" the start before the window took one turn of {starting:.1f} ms at most")
    if not met:
        missed.append(f"the main loop stalled for {longest:.1f} ms")
    for line in missed:
        print(f"bench-runner: goal missed: {line}")
    return 1 if missed else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--verdict":
        sys.exit(verdict(sys.argv[2:5]))
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("--no-bridge", action="store_true")
    parser.add_argument("--name", default="")
    parser.add_argument("--json")
    parser.add_argument("--drive", type=int, default=0)
    arguments = parser.parse_args()
    launches = Launches(os.path.abspath(arguments.runner), arguments.runs, arguments.timeout,
                        not arguments.no_bridge, arguments.drive)
    GLib.timeout_add(300, launches.launch)
    launches.run()
    print_timeline(launches.timelines)
    windows = [w for w, _, _ in launches.results]
    states = [s for _, s, _ in launches.results]
    prefix = f"{arguments.name}: " if arguments.name else ""
    problems = list(launches.failures)
    if None in windows:
        problems.append(f"no window in {windows.count(None)} of {len(windows)} launches")
    if launches.bridge and None in states:
        problems.append(f"no state in {states.count(None)} of {len(states)} launches")
    if not launches.bridge:
        print(prefix + summary("window shown without the accessibility bridge", windows))
    else:
        print(prefix + summary("window shown", windows))
        print(prefix + summary("first state", states))
    if arguments.drive:
        print_drive(launches, prefix)
    if arguments.json and not problems:
        with open(arguments.json, "w", encoding="utf-8") as out:
            json.dump({"window": spread(windows),
                       "first_state": spread(states) if launches.bridge else None,
                       "changes": launches.changes,
                       "stalls_starting": launches.stalls_starting,
                       "stalls_running": launches.stalls_running}, out)
    for problem in problems:
        print(f"bench-runner: {prefix}{problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    from gi.repository import GLib
    main()
