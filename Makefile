# quodra_sdk: set-up, build, tests, benchmarks and the demo.
#   make test    install what is missing, build, run every suite (the C++ ones under ASan+UBSan,
#                the concurrency ones also under TSan, the Python ones against the installed module)
#   make build   the whole plain build (libraries, examples, tests, benchmarks); make test-cpp runs
#                every C++ suite in it
#   make demo    install what is missing, build what the demo runs, run the SDK's main job
#   make bench   build and run the benchmarks

SHELL := /bin/bash
JOBS ?= $(shell nproc)
PY := .venv/bin/python
CMAKE_COMMON := -G Ninja -DQUODRA_BUILD_PYTHON=OFF

# Compiler cache (used when ccache is installed): paths under the checkout are
# hashed relative to it, so a fresh clone in another folder reuses what an
# earlier build on this machine compiled. The cache lives outside the clone
# (ccache's default, ~/.cache/ccache).
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
# The test executables compile against a precompiled header; ccache caches
# such compiles only with these two relaxations.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros
# ccache keys on the compiler's name, and CMake versions differ in the name they
# pick (c++ or g++): name it, so that the Python module's build (scikit-build-core
# with its own CMake) finds the main build's objects in the cache.
ifeq ($(origin CC),default)
export CC := gcc
endif
ifeq ($(origin CXX),default)
export CXX := g++
endif

.PHONY: all bootstrap build build-plain build-asan build-tsan test test-cpp test-plain test-asan test-tsan \
        test-python bench demo clean lane-plain lane-pic-deps lane-build-asan lane-build-tsan

all: build

bootstrap:
	@bash tools/bootstrap.sh

build/build.ninja:
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: build/build.ninja
	cmake --build build -j $(JOBS)

# What make test needs of the plain build: the demo's programs (a Python suite
# runs record_demo) and the suites that cannot run under a sanitizer. Every
# other C++ suite runs under ASan+UBSan only: compiling the test executables
# and benchmarks here as well took a fifth of make test on two cores.
build-plain: build/build.ninja
	cmake --build build -j $(JOBS) --target quodra_demo quodra_plain_tests

# make test runs builds side by side: each progress line names its build.
build build-plain: export NINJA_STATUS = [build %f/%t] 
build-asan: export NINJA_STATUS = [build-asan %f/%t] 
build-tsan: export NINJA_STATUS = [build-tsan %f/%t] 

build-asan/build.ninja:
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUODRA_SANITIZE=asan -DQUODRA_BUILD_BENCH=OFF

# The sanitizer runs need only the test executables.
build-asan: build-asan/build.ninja
	cmake --build build-asan -j $(JOBS) --target quodra_all_tests

# Optimised as the main build: at -O1, gRPC's calls into string code emitted in
# our executables raise reports about gRPC's own (uninstrumented) hand-offs.
build-tsan/build.ninja:
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUODRA_SANITIZE=tsan -DQUODRA_BUILD_BENCH=OFF

# Only the suites labelled `concurrency` run under TSan, so only they are built.
build-tsan: build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS) --target quodra_concurrency_tests

test-cpp: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-plain: build-plain
	cd build && ctest --output-on-failure -j $(JOBS) -L no_sanitizer --no-tests=ignore

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no_sanitizer

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(if $(wildcard tools/tsan.supp),suppressions=$(CURDIR)/tools/tsan.supp)" \
	  ctest --output-on-failure -j $(JOBS) -L concurrency -LE no_sanitizer --no-tests=ignore

test-python: build-plain
	@if [ -d tests/python ]; then bash tools/run_pytest.sh; else echo "no python suites yet"; fi

# make test keeps every core busy with two lanes at once. The first, at normal
# priority: the plain build and its suites, then the Python module and its
# suites, with the dependency build the module needs alongside. The second
# compiles build-asan/ at the lowest priority (nice 19), so that it takes only
# what the first leaves idle (single-threaded steps, links, the Python suites'
# waits) and slows no suite down. Then the ASan+UBSan suites run while
# build-tsan/ compiles at the lowest priority, and the TSan suites last.
test:
	@bash tools/bootstrap.sh --no-pic-deps
	$(MAKE) -j3 lane-plain lane-pic-deps lane-build-asan
	$(MAKE) -j2 test-asan lane-build-tsan
	$(MAKE) test-tsan

lane-plain:
	$(MAKE) test-plain
	$(MAKE) test-python

lane-pic-deps:
	@bash tools/pic_deps.sh

lane-build-asan:
	nice -n 19 $(MAKE) build-asan

lane-build-tsan:
	nice -n 19 $(MAKE) build-tsan

bench: bootstrap
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUODRA_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@set -e; for b in build-bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" --benchmark_counters_tabular=true; done
	@echo "== Episode.gate from Python"; BENCH_BUILD_DIR=build-bench JOBS=$(JOBS) bash tools/bench_python.sh

# Only what tools/demo.sh runs from build/; it builds the Python module itself
# (tools/install_sdk.sh, into build-py/).
demo: bootstrap build/build.ninja
	cmake --build build -j $(JOBS) --target quodra_demo
	bash tools/demo.sh

clean:
	rm -rf build build-asan build-tsan build-bench build-py build-wheel
