# Front door. `make demo` and `make test` install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test clean cross-test cross-test-mipsel-linux-gnu musl-x86_64 size test-asan test-tsan fuzz fuzz-ci bench \
  format format-check tidy

all: build

deps:
	@scripts/setup-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the two programs the demo runs: the agent and the local controller.
# The test programs are built by `make test` (and `make build`).
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target strandel devctl
	@scripts/demo $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)

# OpenWrt's C library is musl: `make cross-test` builds the agent, devctl and
# every unit test statically with the pinned Zig toolchain (clang, libc++,
# musl) for 32-bit big-endian MIPS (the switches) and little-endian MIPS (the
# access points), and runs every unit test under qemu-mips / qemu-mipsel.
# One triple alone: `make cross-test-mips-linux-musl`. The target libraries
# (OpenSSL, zlib, GoogleTest) are built once per triple into a cache folder
# outside the clone (scripts/musl-deps). MUSL_BUILD_TYPE is the CMake build
# type, MinSizeRel by default: the tested binary is the measured one.
MUSL_TRIPLES := mips-linux-musl mipsel-linux-musl
MUSL_BUILD_TYPE ?= MinSizeRel
CTEST_TIMEOUT ?= 900
cross-test: $(addprefix cross-test-,$(MUSL_TRIPLES))

cross-build-%-linux-musl:
	@scripts/setup-deps --musl
	@JOBS=$(JOBS) scripts/musl-deps $*-linux-musl >/dev/null
	@cmake -S . -B build-$*-linux-musl -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/zig-musl.cmake \
	  -DSTRANDEL_TRIPLE=$*-linux-musl -DSTRANDEL_MUSL_PREFIX="$$(scripts/musl-deps $*-linux-musl 2>/dev/null)" \
	  -DSTRANDEL_ZIG_WRAP="$$(scripts/zig-toolchain)" -DCMAKE_BUILD_TYPE=$(MUSL_BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-$*-linux-musl -j $(JOBS)

cross-test-%-linux-musl: cross-build-%-linux-musl
	@cd build-$*-linux-musl && ctest --output-on-failure -j $(JOBS) --timeout $(CTEST_TIMEOUT)

# The static x86-64 musl agent and devctl, for measuring memory natively
# (bench/session_bench.sh build-x86_64-linux-musl).
musl-x86_64: CMAKE_FLAGS += -DSTRANDEL_TESTS=OFF
musl-x86_64: cross-build-x86_64-linux-musl

# 32-bit little-endian MIPS with glibc: Debian's cross compiler against an
# unpacked mipsel sysroot, tests under qemu-mipsel.
MIPS_BUILD ?= build-mips
cross-test-mipsel-linux-gnu:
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

# Our own C++ files, as git tracks them (nothing vendored or generated is
# tracked). `make format` rewrites them in place with .clang-format;
# `make format-check` changes nothing and fails, naming the files, when any
# of them is not formatted. One clang-format per CPU: a few seconds.
FORMAT_FILES = git ls-files -z '*.cpp' '*.h' '*.cc'
format:
	@scripts/setup-deps --lint
	@$(FORMAT_FILES) | xargs -0 -r -n 8 -P $(JOBS) clang-format -i

format-check:
	@scripts/setup-deps --lint
	@bad=$$($(FORMAT_FILES) | xargs -0 -r -n 8 -P $(JOBS) sh -c \
	  'for f; do clang-format --dry-run --Werror "$$f" >/dev/null 2>&1 || echo "$$f"; done' format-check | sort); \
	if [ -n "$$bad" ]; then \
	  echo "$$bad"; echo "format-check: $$(echo "$$bad" | wc -l) files differ from .clang-format (make format rewrites them)"; exit 1; \
	fi

# clang-tidy with .clang-tidy over src/, tools/, tests/ and fuzz/, one file
# per CPU, from the compile database of a clang build folder of its own
# (configured here, never built: nothing is generated). Any finding fails it;
# in headers only our own count. The findings are printed once each at the
# end, the whole output is kept in $(TIDY_BUILD)/tidy.log.
TIDY_BUILD ?= build-tidy
TIDY_FINDING = '^[^ ]+:[0-9]+:[0-9]+: (warning|error):'
tidy:
	@scripts/setup-deps --lint
	@cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
	  $(CMAKE_FLAGS) >/dev/null
	@rc=0; run-clang-tidy -quiet -p $(TIDY_BUILD) -j $(JOBS) -header-filter='^$(CURDIR)/(src|tools|tests|fuzz)/' \
	  '^$(CURDIR)/(src|tools|tests|fuzz)/' >$(TIDY_BUILD)/tidy.log 2>&1 || rc=$$?; \
	sed -i 's/\x1b\[[0-9;]*m//g' $(TIDY_BUILD)/tidy.log; \
	grep -E $(TIDY_FINDING) $(TIDY_BUILD)/tidy.log | sort -u; \
	echo "tidy: $$(grep -E $(TIDY_FINDING) $(TIDY_BUILD)/tidy.log | sort -u | wc -l) findings (output in $(TIDY_BUILD)/tidy.log)"; \
	exit $$rc
