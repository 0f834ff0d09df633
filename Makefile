# The README's commands run through scripts/run and scripts/test, which install
# make first on a Debian that lacks it; the targets below are theirs, and the
# benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
MAKEFLAGS += --no-print-directory

SANITIZER_ENV = ASAN_OPTIONS=abort_on_error=0:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build run test tmp-before format-check test-plain test-asan test-tsan test-fuzz fuzz \
	fuzz-build bench bench-deps bench-build bench-peers clean

# The program alone, with what building it needs; the test toolchain comes
# with `make test` (or `make build`).
all:
	@scripts/install-deps build
	@$(MAKE) program

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSEGWATCH_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Only what building and running need, only the program (see `program`).
# Without a display the picture goes to PICTURE.
PICTURE ?= $(CURDIR)/segwatch.png
run:
	@BUILD='$(BUILD)' JOBS='$(JOBS)' PICTURE='$(PICTURE)' scripts/run $(ARGS)

# The formatting check, the whole suite, then again under AddressSanitizer with
# UndefinedBehaviorSanitizer, then the threaded tests (logging thread, capture,
# signals, the details and fleet windows and their readers) under
# ThreadSanitizer, and the fuzz targets. Last, the temporary directory must hold nothing more of the
# suite's than before, and every case a run skipped is named with its reason
# (each test run writes them down in its tree's skipped-cases.txt).
SKIPPED = skipped-cases.txt
test: tmp-before format-check test-plain test-asan test-tsan test-fuzz
	@scripts/tmp-leftovers $(BUILD)/tmp-before.txt compare
	@scripts/skipped-cases $(BUILD)/$(SKIPPED) $(BUILD)-asan/$(SKIPPED) $(BUILD)-tsan/$(SKIPPED)

tmp-before:
	@mkdir -p $(BUILD) && scripts/tmp-leftovers $(BUILD)/tmp-before.txt

# ctest in the tree $(1) with the options $(2), writing down the skipped
# cases; run alone, a test target names them at its end.
define run_ctest
	@rm -f $(1)/$(SKIPPED)
	@cd $(1) && SEGWATCH_SKIP_LOG=$(CURDIR)/$(1)/$(SKIPPED) $(2)
	$(if $(filter test,$(MAKECMDGOALS)),,@scripts/skipped-cases $(1)/$(SKIPPED))
endef

# Sources as .clang-format asks, by Debian's clang-format.
format-check: deps
	@scripts/check-format

test-plain: build
	$(call run_ctest,$(BUILD),ctest --output-on-failure -j $(JOBS))

test-asan: deps
	@cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSEGWATCH_SANITIZE=address,undefined >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	$(call run_ctest,$(BUILD)-asan,$(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS))

test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DSEGWATCH_SANITIZE=thread >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS)
	$(call run_ctest,$(BUILD)-tsan,$(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -L 'services|readers|details|fleet')

# libFuzzer targets: a short run in every `make test`, a long one with `make fuzz`.
FUZZ_SECONDS ?= 600
fuzz-build: deps
	@cmake -S . -B $(BUILD)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DSEGWATCH_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS)

test-fuzz: fuzz-build
	@scripts/run-fuzz $(BUILD)-fuzz 12

fuzz: fuzz-build
	@scripts/run-fuzz $(BUILD)-fuzz $(FUZZ_SECONDS)

# The benchmarks measure segwatch beside xclock; bench-peers also beside conky
# and gkrellm, whose packages it installs.
bench-deps:
	@scripts/install-deps bench

bench-build: bench-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DSEGWATCH_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

bench: bench-build
	@scripts/run-bench $(BUILD)

bench-peers: bench-build
	@scripts/install-deps peers
	@scripts/run-bench $(BUILD) peers

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-fuzz

# Installation below PREFIX (and DESTDIR), and the Debian package in $(BUILD),
# with only what building the program needs. `make uninstall` removes what the
# last `make install` of $(BUILD) wrote, files and the directories it made,
# as $(BUILD)/installed-files.txt lists them.
PREFIX ?= /usr/local
.PHONY: install uninstall package program
install:
	@scripts/install-deps build
	@$(MAKE) program
	@DESTDIR='$(DESTDIR)' scripts/install $(BUILD) '$(PREFIX)'
uninstall:
	@scripts/uninstall $(BUILD)/installed-files.txt
package:
	@scripts/install-deps package
	@$(MAKE) program
	@cd $(BUILD) && cpack -G DEB

# The program alone, a line per step. A tree that exists keeps its
# configuration (with or without the tests).
program:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
		scripts/quietly "configuring the build in $(BUILD)/" cmake -S . -B $(BUILD) \
			-DCMAKE_BUILD_TYPE=Release -DSEGWATCH_TESTS=OFF $(CMAKE_FLAGS); fi
	@scripts/quietly "compiling $(BUILD)/segwatch" cmake --build $(BUILD) -j $(JOBS) --target segwatch
