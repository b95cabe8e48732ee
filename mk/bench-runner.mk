# make bench-runner: how soon the desktop app shows its window and its first state after it is
# started, against a minimal GTK 3 window measured in the same run (goals: the window within 1.1×
# the reference's, the first state within 1.5×), how soon a new state is on screen after its
# event (goal: 50 ms) and the longest stall of its main loop (goal: under 50 ms) while it is
# driven through Connect and Disconnect; launched again and again as the demo owner against a
# helper in a private mount namespace. Prints one line per launch, a summary per series and the
# goals, met or missed; exits 1, saying why, when a goal is missed. Needs root, like `make demo`.
# Not part of `make check`.
RUNNER_BENCH_RUNS ?= 10
RUNNER_BENCH_CYCLES ?= 3

.PHONY: bench-runner

bench-runner: demo-build
	bash bench/runner/run.sh $(BUILD) $(RUNNER_BENCH_RUNS) $(RUNNER_BENCH_CYCLES)
