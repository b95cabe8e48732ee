# make bench-runner: how soon the desktop app shows its window and its first state after it is
# started (goals: 300 ms and 1 s), launched again and again as the demo owner against a helper in
# a private mount namespace. Prints one line per launch and a summary. Needs root, like
# `make demo`. Not part of `make check`.
RUNNER_BENCH_RUNS ?= 10

.PHONY: bench-runner

bench-runner: demo-build
	bash bench/runner/run.sh $(BUILD) $(RUNNER_BENCH_RUNS)
