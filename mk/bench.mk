# make bench: the helper's benchmark (bench/). A Release helper in its own build directory,
# measured beside nginx, Go's net/http and a raw Unix-socket ping-pong; prints one table and writes it to
# bench/results/latest.md. Needs root, like `make demo`. Not part of `make check`.
BENCH_BUILD ?= build-bench
BUILD_DIRS += $(BENCH_BUILD)
# Seconds per load run, runs per cell, the idle window and the rounds of the spin comparison, e.g.
# `make bench BENCH_ARGS="--seconds 3 --rounds 3 --spin-rounds 9"` or, quickly,
# "--seconds 1 --rounds 1 --idle-seconds 5".
BENCH_ARGS ?=

.PHONY: bench bench-build

bench-build: deps
	cmake -G $(GENERATOR) -S bench -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_C_COMPILER=$(C_COMPILER) -DVANTREL_WERROR=ON
	cmake --build $(BENCH_BUILD)
	ctest --test-dir $(BENCH_BUILD) --output-on-failure

bench: bench-build
	bash bench/run.sh $(BENCH_BUILD) bench/results/latest.md $(BENCH_ARGS)
