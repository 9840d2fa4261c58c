# Front door. `make demo` and `make test` install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test clean cross-test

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
