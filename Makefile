# The two entry points for a newcomer: `make demo` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
# Package version (default: TAVRIK_VERSION's default in CMakeLists.txt).
VERSION ?=
JOBS ?= $(shell nproc)

# The tests and the simulators run on Debian's python3, which carries the
# python3-cryptography that scripts/install-deps installs.
export PATH := /usr/bin:$(PATH)
MAKEFLAGS += --no-print-directory

.PHONY: deps build build-asan build-tsan test unit package demo fuzz bench format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRIK_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# Only what the tests labelled "concurrency" need (the concurrency_tests target).
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRIK_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD) -j$(JOBS) --target concurrency_tests

# Every test, in a normal build and again under the address and
# undefined-behaviour sanitizers; the concurrency tests once more under the
# thread sanitizer. The normal build's tests include the package tests
# (labelled "package"; they build, install and purge the Debian package, and
# need root).
test: build build-asan build-tsan
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	cd $(TSAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300 -L concurrency

# Just the normal build's tests, for a quick round while working.
unit: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# The Debian package: build-pkg/tavrik-rd_<version>_<arch>.deb.
package: deps
	@JOBS=$(JOBS) packaging/build-deb "$(VERSION)" build-pkg

# The demo needs only the program and its libraries, not the tests.
demo: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target TavrikRdService
	@scripts/demo $(BUILD)

# Every fuzz target for FUZZ_SECONDS each (CI runs them briefly).
fuzz: deps
	@tools/fuzz/run $(FUZZ_SECONDS)

# Discovery load, capture cost and memory: prints one table, writes JSON.
bench: deps
	@tools/bench/run

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-pkg
