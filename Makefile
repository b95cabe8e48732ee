# Newcomer entry points: `make demo` shows the helper at work, `make check` runs every test.
BUILD      ?= build
ASAN_BUILD ?= build-asan
GENERATOR  ?= Ninja
CXX_COMPILER ?= clang++-14
C_COMPILER   ?= clang-14
CTEST_JOBS ?= 2

CONFIGURE = cmake -G $(GENERATOR) -DCMAKE_CXX_COMPILER=$(CXX_COMPILER) -DCMAKE_C_COMPILER=$(C_COMPILER) \
            -DVANTREL_WERROR=ON

export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1

.PHONY: all deps deps-build deps-package deps-check-package build build-asan check check-build check-asan demo demo-build format clean

all: build

# Further areas (fuzzing, benchmarks, packaging) add their own targets in mk/*.mk, append
# to CHECK_EXTRA the targets that `make check` must also run, and to BUILD_DIRS the build
# directories they make, which `make clean` removes.
CHECK_EXTRA :=
BUILD_DIRS := $(BUILD) $(ASAN_BUILD)
-include mk/*.mk

# Every package any target needs; `deps-LIST...` installs only the lists in scripts/deps/ named.
deps:
	@bash scripts/install-deps.sh
deps-build:
	@bash scripts/install-deps.sh build runner
deps-package:
	@bash scripts/install-deps.sh build runner package
deps-check-package:
	@bash scripts/install-deps.sh build runner package registration

build: deps
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

build-asan: deps
	$(CONFIGURE) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD)

check-build: build
	ctest --test-dir $(BUILD) -j$(CTEST_JOBS) --output-on-failure

check-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) -j$(CTEST_JOBS) --output-on-failure

# Both suites run even when the first fails, so one run shows every failure.
check: deps
	@status=0; \
	$(MAKE) --no-print-directory check-build || status=1; \
	$(MAKE) --no-print-directory check-asan || status=1; \
	for target in $(CHECK_EXTRA); do $(MAKE) --no-print-directory $$target || status=1; done; \
	exit $$status

# The demo builds what it shows (the service, the command, the Core, the desktop app), not the tests.
DEMO_TARGETS = helper vantrel-helperctl vantrel_core_standin desktop-runner
demo-build: deps
	$(CONFIGURE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) --target $(DEMO_TARGETS)

demo: demo-build
	@bash scripts/demo.sh $(BUILD)

# Formats every C++ source to the .clang-format nearest to it (the helper's style, or the GTK
# runner's under desktop-runner/ and tests/runner/).
format:
	git ls-files -z '*.cpp' '*.hpp' '*.cc' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD_DIRS)
