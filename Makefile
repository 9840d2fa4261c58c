# Front door. `make demo` and `make test` install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test clean cross-test size test-asan test-tsan fuzz fuzz-ci bench

all: build

deps:
	@scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)

# 32-bit MIPS: builds the agent and its unit tests with Debian's cross
# compiler against an unpacked mipsel sysroot and runs the tests under qemu.
MIPS_BUILD ?= build-mips
cross-test:
	@scripts/setup-deps --cross
	@scripts/mips-sysroot $(MIPS_BUILD)/sysroot
	@cmake -S . -B $(MIPS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake \
	  -DSTRANDEL_MIPS_SYSROOT=$(CURDIR)/$(MIPS_BUILD)/sysroot $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(MIPS_BUILD) -j $(JOBS)
	@cd $(MIPS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Stripped size of the release (MinSizeRel) agent for x86-64 and MIPS.
size:
	@scripts/size-report

# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (leak checks on), and under ThreadSanitizer. Non-zero exit on a failed test
# or on any sanitizer report from any process, the agent and devctl started
# by the integration tests included (scripts/run-sanitized). CTEST_ARGS
# narrows the run, e.g. CTEST_ARGS="-R 'net|integration'".
CTEST_ARGS ?=
test-asan: deps
	@JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/run-sanitized asan build-asan $(CTEST_ARGS)

test-tsan: deps
	@JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/run-sanitized tsan build-tsan $(CTEST_ARGS)

# Fuzzers: `make fuzz` runs each target for FUZZ_SECONDS (default 600).
FUZZ_SECONDS ?= 600
fuzz:
	@scripts/setup-deps --fuzz
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

fuzz-ci:
	@scripts/setup-deps --fuzz
	@scripts/run-fuzzers build-fuzz 30

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRANDEL_BENCH=ON -DSTRANDEL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done
