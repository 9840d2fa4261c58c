# Front door. `make demo` and `make test` install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test clean cross-test test-asan test-tsan fuzz fuzz-ci bench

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

# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTRANDEL_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900

test-tsan: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTRANDEL_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# Fuzzers: `make fuzz` runs each target for FUZZ_SECONDS (default 600).
FUZZ_SECONDS ?= 600
fuzz: deps
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

fuzz-ci: deps
	@scripts/run-fuzzers build-fuzz 30

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRANDEL_BENCH=ON -DSTRANDEL_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done
