# The two entry points for a newcomer: `make demo` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)

# The tests and the simulators run on Debian's python3, which carries the
# python3-cryptography that scripts/install-deps installs.
export PATH := /usr/bin:$(PATH)
MAKEFLAGS += --no-print-directory

.PHONY: deps build build-asan test unit demo format clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTAVRIK_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j$(JOBS)

# Every test, in a normal build and again under the sanitizers.
test: build build-asan
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# Just the normal build's tests, for a quick round while working.
unit: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

# The demo needs only the program and its libraries, not the tests.
demo: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target TavrikRdService
	@scripts/demo $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
