# Hardening: libFuzzer targets, a ThreadSanitizer run of the service's integration tests, and
# the stress and hygiene tests of the real service.
#
#   make fuzz          every fuzz target for FUZZ_SECONDS (default 60) each; fails on any crash
#   make check-fuzz    every target over its committed corpus plus a FUZZ_CHECK_SECONDS run
#   make check-tsan    the service, Core and stress integration tests in a ThreadSanitizer build
#   make check-stress  the stress tests in the normal build
#
# New inputs found by a run are kept in $(FUZZ_BUILD)/corpus/<target>; a crashing input lands in
# $(FUZZ_BUILD)/artifacts/<target>/ and belongs in tests/fuzz/corpus/<target> once fixed.

FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
BUILD_DIRS += $(FUZZ_BUILD) $(TSAN_BUILD)
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 10
FUZZ_JOBS ?= 1
FUZZ_TARGETS := request_path host_authority ping_query media_type request_records owner_id utf8 \
                systemd_show unit_text json_replies
FUZZ_FLAGS = -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=0
# Only the tests that run the service or the Core: labels set by their CMake files.
TSAN_LABELS ?= ^(integration|core|stress)$$
TSAN_TARGETS := helper service_test helper_with_test_core api_core_test core_supervision_test core_file_test core_shipped_test stress_test
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: build-fuzz fuzz check-fuzz build-tsan check-tsan check-stress

build-fuzz: deps
	$(CONFIGURE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVANTREL_SANITIZE=address,undefined -DVANTREL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) --target fuzzers

# $(1): seconds per target.
define run_fuzzers
	@status=0; \
	for target in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$target $(FUZZ_BUILD)/artifacts/$$target; \
	  echo "== fuzz_$$target ($(1) s)"; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$target $(FUZZ_FLAGS) -max_total_time=$(1) \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$target/ \
	    $(FUZZ_BUILD)/corpus/$$target tests/fuzz/corpus/$$target \
	    > $(FUZZ_BUILD)/artifacts/$$target/log 2>&1 \
	  || { status=1; echo "fuzz_$$target FAILED:"; tail -n 60 $(FUZZ_BUILD)/artifacts/$$target/log; }; \
	  grep -E "^(INFO: seed corpus|#[0-9]+.*DONE)" $(FUZZ_BUILD)/artifacts/$$target/log | tail -n 2; \
	done; \
	exit $$status
endef

fuzz: build-fuzz
	$(call run_fuzzers,$(FUZZ_SECONDS))

check-fuzz: build-fuzz
	$(call run_fuzzers,$(FUZZ_CHECK_SECONDS))

build-tsan: deps
	$(CONFIGURE) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_SANITIZE=thread
	cmake --build $(TSAN_BUILD) --target $(TSAN_TARGETS)

check-tsan: build-tsan
	ctest --test-dir $(TSAN_BUILD) -j$(CTEST_JOBS) -L '$(TSAN_LABELS)' --output-on-failure

check-stress: build
	ctest --test-dir $(BUILD) -L '^stress$$' --output-on-failure

CHECK_EXTRA += check-fuzz check-tsan
