# Vellumo: `make run` builds and starts the application (nothing of the tests); `make test` builds
# everything and runs the tests. LINK_JOBS=n runs at most n links at once, in this command and every
# later one of the same tree (the tree keeps it); LINK_JOBS= (empty) goes back to one per 4 GiB.
# Each command first installs the Debian packages it needs (scripts/install-deps.sh): `make run` the
# build and run packages only, `make test` also the test framework and the programs the tests run
# beside, `make bench` also the benchmarks' libraries and peers.
# `make test-asan` / `make test-tsan` build and run the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) or ThreadSanitizer (build-tsan/) at -O1 with line tables
# only; a report from any process of a test fails it. See cmake/Sanitizers.cmake. Each folder is a
# whole instrumented tree: `make clean-sanitized` removes both.
# The Kestrine crash campaign (CTest label "campaign") runs in `make test` with its bounded default
# (seed 1, 20 rounds, about two minutes on a loaded machine). `make test-loop` runs every test
# LOOP_COUNT times (tests/loop.sh) and lists the failures; the campaign takes a fresh seed and 60
# rounds in every round of it. `make test-campaign` runs the campaign alone for CAMPAIGN_ROUNDS rounds.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Links run at once, passed on only when the command names LINK_JOBS (on its line or in the
# environment): a command without it keeps what the tree was configured with, also a count given
# to cmake as -DVELLUMO_LINK_JOBS=n. Empty: one per 4 GiB of memory (CMakeLists.txt).
LINK_JOBS_OPTION = $(if $(filter undefined,$(origin LINK_JOBS)),,-DVELLUMO_LINK_JOBS=$(LINK_JOBS))
ASAN_SET := address,undefined

LOOP_COUNT ?= 50
CAMPAIGN_ROUNDS ?= 1000
CAMPAIGN_SEED ?= time

.PHONY: deps deps-test deps-bench configure build run test test-asan test-tsan test-loop test-campaign bench clean clean-sanitized

deps:
	@bash scripts/install-deps.sh run

deps-test:
	@bash scripts/install-deps.sh test

deps-bench:
	@bash scripts/install-deps.sh bench

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(LINK_JOBS_OPTION) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program and what it needs at run time (its document worker, the archives of the extensions
# it installs, the helper its agent calls); none of the test programs.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target vellumo kerrowin
	./$(BUILD_DIR)/bin/vellumo

test: deps-test
	@$(MAKE) --no-print-directory build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# One sanitized build and run: $(1) the build folder, $(2) the -fsanitize list, $(3) more
# configure options.
define sanitized_test
	@cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVELLUMO_SANITIZE=$(2) $(LINK_JOBS_OPTION) $(3) >/dev/null
	@cmake --build $(1) -j $(JOBS)
	cd $(1) && ctest --output-on-failure -j $(JOBS)
endef

test-asan: deps-test
	$(call sanitized_test,$(BUILD_DIR)-asan,$(ASAN_SET))

# ThreadSanitizer needs the gRPC stack instrumented too (scripts/instrumented-deps.sh builds it
# once into the tree, from Debian's sources of the installed versions, in about three minutes).
test-tsan: deps-test
	@JOBS=$(JOBS) bash scripts/instrumented-deps.sh $(BUILD_DIR)-tsan/instrumented thread
	$(call sanitized_test,$(BUILD_DIR)-tsan,thread,-DVELLUMO_INSTRUMENTED_PREFIX=$(abspath $(BUILD_DIR)-tsan/instrumented))

test-loop: deps-test
	@$(MAKE) --no-print-directory build
	KESTRINE_PROBE_CAMPAIGN_SEED=time KESTRINE_PROBE_CAMPAIGN_ROUNDS=60 bash tests/loop.sh -n $(LOOP_COUNT) -j $(JOBS) $(BUILD_DIR)

test-campaign: deps-test
	@$(MAKE) --no-print-directory build
	KESTRINE_IO_BACKEND=psync KESTRINE_PROBE_CAMPAIGN_ROUNDS=$(CAMPAIGN_ROUNDS) KESTRINE_PROBE_CAMPAIGN_SEED=$(CAMPAIGN_SEED) \
	  ./$(BUILD_DIR)/tests/kestrine_probe_crash_campaign_test

bench: deps-bench
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan

clean-sanitized:
	rm -rf $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
