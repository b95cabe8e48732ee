#!/usr/bin/python3
"""Launches the desktop app again and again and times, from the moment it is started, when its
window appears and when the state line first shows a state (not "Checking…"). The window counts
as shown when the runner's trace (VANTREL_RUNNER_TRACE) says so, right after it asked GTK to map
it; the trace file is looked at every 2 ms. The first state is read from the accessibility event
the state line sends, as a screen reader gets it, so that figure includes what the
accessibility bridge costs. Each launch is a first instance: the app is ended and gone before the
next starts.

    launch_bench.py RUNNER [--runs N] [--timeout S] [--no-bridge] [--name NAME]

--name names the series in the summary (e.g. "reference" for the minimal GTK 3 window that
run.sh measures in the same run).

--no-bridge starts the app without the accessibility bridge (NO_AT_BRIDGE=1), to show what the
bridge costs the window; the first state cannot be read then and is not waited for.

Prints one line per launch, the median time at which each kind of trace line first appeared (where
the time before the window goes), and a summary; exits 1 when a launch shows no window or no state.
Runs under Debian's /usr/bin/python3 (python3-pyatspi) inside a session with a session bus.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

# The state line is known by its accessible description; its name is the state itself.
STATE_DESCRIPTION = "State"
STATES = ("Disconnected", "Connected", "Connection lost", "Not set up", "Not available", "Connecting",
          "Disconnecting", "Starting the service")
TRACE_POLL_MS = 2


class Launches:
    def __init__(self, runner, runs, timeout, bridge):
        self.runner = runner
        self.bridge = bridge
        self.runs = runs
        self.timeout = timeout
        self.results = []
        # Per launch: when each kind of trace line first appeared, in seconds after the start.
        self.timelines = []
        self.events = {}
        self.process = None
        self.started = 0.0
        self.window = None
        self.state = None
        self.state_text = ""
        self.deadline_source = 0
        self.trace_source = 0
        self.trace = os.path.join(tempfile.mkdtemp(), "trace")
        # Without the bridge nothing is read from the accessibility bus, which then is not started.
        if bridge:
            pyatspi.Registry.registerEventListener(self.on_event, "object:text-changed")
            # The accessibility bus and its registry are up before the first launch is timed.
            pyatspi.Registry.getDesktop(0).childCount
            self.run, self.stop = pyatspi.Registry.start, pyatspi.Registry.stop
        else:
            loop = GLib.MainLoop()
            self.run, self.stop = loop.run, loop.quit

    def launch(self):
        self.window = None
        self.state = None
        self.state_text = ""
        self.events = {}
        if os.path.exists(self.trace):
            os.unlink(self.trace)
        environment = dict(os.environ, VANTREL_RUNNER_TRACE=self.trace)
        if not self.bridge:
            environment["NO_AT_BRIDGE"] = "1"
        self.started = time.monotonic()
        self.process = subprocess.Popen([self.runner], env=environment, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.trace_source = GLib.timeout_add(TRACE_POLL_MS, self.look_at_trace)
        self.deadline_source = GLib.timeout_add(int(self.timeout * 1000), self.give_up)
        return False

    def look_at_trace(self):
        now = time.monotonic() - self.started
        try:
            with open(self.trace, encoding="utf-8") as trace:
                for line in trace:
                    self.events.setdefault(line.split(" ", 1)[0].strip(), now)
        except FileNotFoundError:
            pass
        if "window-shown" not in self.events:
            return True
        self.window = self.events["window-shown"]
        self.trace_source = 0
        if self.state is not None or not self.bridge:
            self.finish()
        return False

    def give_up(self):
        self.deadline_source = 0
        self.finish()
        return False

    def on_event(self, event):
        now = time.monotonic()
        if self.process is None:
            return
        try:
            source = event.source
            if self.state is None and event.type.startswith("object:text-changed") and source.description == STATE_DESCRIPTION:
                text = source.queryText()
                said = text.getText(0, text.characterCount)
                if said.startswith(STATES):
                    self.state = now - self.started
                    self.state_text = said
        except Exception:  # the app went away while it was asked
            return
        if self.window is not None and self.state is not None:
            self.finish()

    def finish(self):
        for source in (self.deadline_source, self.trace_source):
            if source:
                GLib.source_remove(source)
        self.deadline_source = self.trace_source = 0
        process, self.process = self.process, None
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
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


def milliseconds(seconds):
    return "none" if seconds is None else f"{seconds * 1000:.0f} ms"


def summary(name, values, goal):
    if None in values:
        return f"{name}: missing in {values.count(None)} of {len(values)} launches"
    values = sorted(v * 1000 for v in values)
    return (f"{name}: median {statistics.median(values):.0f} ms, min {values[0]:.0f} ms, max {values[-1]:.0f} ms"
            f" (goal {goal} ms; {sum(v <= goal for v in values)} of {len(values)} within it)")


def print_timeline(timelines):
    """The median time at which each kind of trace line first appeared: where the time goes."""
    # In the order the trace has them, where they were seen in one look.
    kinds = list(dict.fromkeys(kind for timeline in timelines for kind in timeline))
    kinds.sort(key=lambda kind: statistics.median(t[kind] for t in timelines if kind in t))
    steps = [f"{kind} {statistics.median(t[kind] for t in timelines if kind in t) * 1000:.0f}"
             for kind in kinds]
    print("trace, median ms after the start (seen every %d ms): %s" % (TRACE_POLL_MS, ", ".join(steps)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("--no-bridge", action="store_true")
    parser.add_argument("--name", default="")
    arguments = parser.parse_args()
    launches = Launches(os.path.abspath(arguments.runner), arguments.runs, arguments.timeout, not arguments.no_bridge)
    GLib.timeout_add(300, launches.launch)
    launches.run()
    print_timeline(launches.timelines)
    windows = [w for w, _, _ in launches.results]
    states = [s for _, s, _ in launches.results]
    prefix = f"{arguments.name}: " if arguments.name else ""
    if not launches.bridge:
        print(prefix + summary("window shown without the accessibility bridge", windows, 300))
        sys.exit(0 if None not in windows else 1)
    print(prefix + summary("window shown", windows, 300))
    print(prefix + summary("first state", states, 1000))
    sys.exit(0 if None not in windows and None not in states else 1)


if __name__ == "__main__":
    main()
