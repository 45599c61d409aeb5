# A thin front end over CMake, for EPICS users who live in make.
#
#   make            set-up (tools, EPICS base) and build
#   make demo       the same, then a tour of every program against a simulated gap
#   make test       the same, then all tests against live test IOCs
#                   (TEST_JOBS of them at once: two a core)
#   make bench      the same, then the benchmarks, written to docs/
#   make reliability  fault, bad-input and load tests, valgrind, fuzzing,
#                   clang-tidy, cppcheck, clang-format; figures to docs/ and README
#   make install    install library, header, programs (PREFIX=/usr/local)
#   make epics      the native EPICS build in epics/, against the same base
#   make clean      remove the build tree
#
# EPICS_BASE=/path/to/base uses a site's own base instead of the cached build.
BUILD    ?= build
PREFIX   ?= /usr/local
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
# The test cases mostly wait for IOCs and programs: make test runs several
# a core at once, as many as the build's ZUVODAV_CASES_PER_CORE (read once
# the build is configured; tests/CMakeLists.txt says why).
TEST_JOBS ?= $(shell per_core=$$(sed -n 's/^ZUVODAV_CASES_PER_CORE:STRING=//p' $(BUILD)/CMakeCache.txt 2>/dev/null); \
    echo $$(( $${per_core:-1} * $(JOBS) )))
CMAKE_ARGS ?=
CTEST_ARGS ?=
# The clang build of the fuzz targets, whose compile commands the analysers read.
CLANG_BUILD ?= build-clang
FUZZ_SECONDS ?= 20
MAKEFLAGS += --no-print-directory
# A base named on make's command line would reach every nested make as a
# command-line variable too, and bases from 7.0.8 on refuse an EPICS_BASE that
# does not come from a configure/RELEASE file: the nested builds are told the
# base their own way (CMake's -DEPICS_BASE, epics/configure/RELEASE.local).
MAKEOVERRIDES := $(filter-out EPICS_BASE=%,$(MAKEOVERRIDES))

.PHONY: all deps configure build demo test bench site reliability install epics clean

all: build

# A build remembers the base it was made for ($(BUILD)/.epics-base, and
# .epics-base-named when a base was named): a later make that names none
# uses that one; one that names another says so and rebuilds for it.
deps:
	@mkdir -p $(BUILD)
	@named=$${EPICS_BASE:-}; \
	if [ -z "$$named" ] && [ -f $(BUILD)/.epics-base-named ]; then \
	    named=$$(cat $(BUILD)/.epics-base); \
	    echo "[setup] EPICS base: $$named, the one this build was made for" >&2; \
	fi; \
	EPICS_BASE=$$named cmake/bootstrap.sh > $(BUILD)/.epics-base.new || exit; \
	new=$$(cat $(BUILD)/.epics-base.new); \
	if [ -f $(BUILD)/.epics-base ] && [ "$$(cat $(BUILD)/.epics-base)" != "$$new" ]; then \
	    echo "[setup] this build was made for $$(cat $(BUILD)/.epics-base); rebuilding it for $$new" >&2; \
	    rm -f $(BUILD)/CMakeCache.txt; \
	fi; \
	if [ -n "$$named" ]; then touch $(BUILD)/.epics-base-named; else rm -f $(BUILD)/.epics-base-named; fi; \
	mv $(BUILD)/.epics-base.new $(BUILD)/.epics-base

configure: deps
	@cmake -S . -B $(BUILD) -DEPICS_BASE="$$(cat $(BUILD)/.epics-base)" \
	    -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS) > $(BUILD)/configure.log \
	    || { cat $(BUILD)/configure.log; exit 1; }
	@sed -n 's/^-- \(pvAccess: .*\)/[build] \1/p' $(BUILD)/configure.log

# Under a caller's "make -j N" (or a jobserver) the build takes its share of
# the caller's jobs; on its own it runs JOBS of them.  The leading + lets
# cmake's make join the jobserver.
build: configure
	+@cmake --build $(BUILD) $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS))

demo: build
	@ZUVODAV_BUILD_DIR=$(abspath $(BUILD)) demo/tour

test: build
	@tests/isolated ctest --test-dir $(BUILD) -j $(TEST_JOBS) --output-on-failure $(CTEST_ARGS)

bench: build
	@EPICS_BASE=$$(cat $(BUILD)/.epics-base) cmake/bootstrap.sh --bench > /dev/null
	@ZUVODAV_BUILD_DIR=$(abspath $(BUILD)) bench/run.py --out docs

# The kit at site scale: 100 IOCs in network namespaces for about 70
# minutes (bench/site.py; SITE_ARGS="--iocs 10 --minutes 5" for a short run).
site: build
	@EPICS_BASE=$$(cat $(BUILD)/.epics-base) cmake/bootstrap.sh --bench > /dev/null
	@ZUVODAV_BUILD_DIR=$(abspath $(BUILD)) tests/isolated bench/site.py --out docs $(SITE_ARGS)

reliability: build
	@EPICS_BASE=$$(cat $(BUILD)/.epics-base) cmake/bootstrap.sh --reliability > /dev/null
	@EPICS_BASE=$$(cat $(BUILD)/.epics-base) $(MAKE) build BUILD=$(CLANG_BUILD) CMAKE_ARGS="-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DZUVODAV_FUZZ=ON -DZUVODAV_SANITIZE=address,undefined -DZUVODAV_INSTALL=OFF"
	@ZUVODAV_BUILD_DIR=$(abspath $(BUILD)) tests/isolated tests/reliability.py --build $(BUILD) \
	    --clang-build $(CLANG_BUILD) --fuzz-seconds $(FUZZ_SECONDS) --jobs $(JOBS) --test-jobs $(TEST_JOBS)

install: build
	@cmake --install $(BUILD)

# epics/ is an EPICS module's top; here it is pointed at the base this front
# end uses (unless epics/configure/RELEASE.local says otherwise) and built.
epics: deps
	@test -f epics/configure/RELEASE.local || \
	    echo "EPICS_BASE = $$(cat $(BUILD)/.epics-base)" > epics/configure/RELEASE.local
	+@$(MAKE) -C epics

clean:
	rm -rf $(BUILD)
	@if [ -f epics/configure/RELEASE.local ]; then $(MAKE) -C epics distclean; fi
