# make check-faults: the real service under injected faults (tests/faults/fault_suite.py).
# A Release helper, built with the digest of the suite's own Core, in its own build directory;
# each run injects one fault (a failed system call through strace, a descriptor or task limit,
# /run full) into one scripted owner session and checks that the service neither aborts nor
# hangs, answers well-formed, logs its failures, exits 0 on SIGTERM and leaves no process
# behind. Prints one table; needs root. FAULT_ARGS are passed on, e.g.
# `make check-faults FAULT_ARGS="--only accept4"`.
FAULT_BUILD ?= build-faults
BUILD_DIRS += $(FAULT_BUILD)
FAULT_JOBS ?= 4
FAULT_ARGS ?=

.PHONY: build-faults check-faults

build-faults: deps
	$(CONFIGURE) -S . -B $(FAULT_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(FAULT_BUILD) --target helper_with_fault_core

check-faults: build-faults
	python3 tests/faults/fault_suite.py --helper-dir $(FAULT_BUILD)/tests/faults/with-fault-core \
	  --jobs $(FAULT_JOBS) $(FAULT_ARGS)

CHECK_EXTRA += check-faults
