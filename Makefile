# Thin wrappers around CMake. Every target installs what is missing first, so a fresh Debian
# machine needs nothing but these commands; each installs only what it uses (scripts/install-deps
# says which set is which).
BUILD_DIR ?= build
ARGS ?= --servers
PREFIX ?= /usr/local
WERROR := $(if $(CI),ON,OFF)

# The packages come before the build that looks for them.
.NOTPARALLEL:

.PHONY: deps configure build run test install package test-sanitized fuzz-build fuzz-campaign fuzz \
	fuzz-merge tidy format-check demo bench clean macos build-linked test-arm64 dist deps-test \
	deps-check deps-package

deps:
	scripts/install-deps

deps-test:
	scripts/install-deps --test

deps-check:
	scripts/install-deps --check

deps-package:
	scripts/install-deps --package

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DVANTOREL_WERROR=$(WERROR) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/vantorel-vpn $(ARGS)

# Without the test tools the build leaves the tests out, hence the tools before the build.
test: deps-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j 2

# The executable, its manual page and its completions under PREFIX (DESTDIR is honoured too).
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The Debian package, $(BUILD_DIR)/vantorel-vpn_<version>_<arch>.deb.
package: deps-package build
	cmake --build $(BUILD_DIR) --target package

# The whole suite again under the address and undefined-behaviour sanitizers.
test-sanitized: deps-test
	cmake -S . -B build-sanitized -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_WERROR=$(WERROR) \
		-DVANTOREL_SANITIZE=address,undefined
	cmake --build build-sanitized
	ctest --test-dir build-sanitized --output-on-failure -j 2

# clang-tidy over every source the main build compiles, with the checked-in .clang-tidy.
tidy: deps-test deps-check build
	run-clang-tidy -quiet -p $(BUILD_DIR) -j 2 '$(CURDIR)/(builds|tests)/' > $(BUILD_DIR)/tidy.log 2>&1 \
		|| { grep -E 'error:|warning:' $(BUILD_DIR)/tidy.log | sort -u; exit 1; }
	clang-tidy -quiet fuzz/*.cpp -- -std=c++20 -Ibuilds/desktop -Itests/support \
		-I$(BUILD_DIR)/builds/desktop/generated
	if [ -f build-bench/compile_commands.json ]; then run-clang-tidy -quiet -p build-bench -j 2 '$(CURDIR)/bench/'; fi

# Every C++ source and header of the project laid out as the checked-in .clang-format says; the
# test data are not the project's code.
format-check: deps-check
	git ls-files -z '*.cpp' '*.h' '*.h.in' ':!:tests/data/' | xargs -0 -r clang-format --dry-run --Werror

# The fuzzing campaign: every target at once for FUZZ_SECONDS of wall time in all, FUZZ_JOBS
# processes shared out among them (one per core by default); fails on any finding and prints it.
# `make fuzz` is the same. fuzz-merge folds what the campaigns found into fuzz/corpus/, minimised.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc)
fuzz-build: deps-check
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVANTOREL_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build build-fuzz

fuzz-campaign: fuzz-build
	scripts/fuzz build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz: fuzz-campaign

fuzz-merge: fuzz-build
	scripts/fuzz --merge build-fuzz

demo: deps-test build
	scripts/demo $(BUILD_DIR)/vantorel-vpn

# A Release build with the peer libraries, then every figure against its peer into BENCHMARKS.md.
# With debugging information, which leaves the code as it is compiled and lets the breakdown of a
# run tell the code inlined into a function by the function it was written in.
bench:
	scripts/install-deps --bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g" \
		-DVANTOREL_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j 2
	scripts/bench build-bench

# The macOS executables, cross-compiled with the pinned Zig toolchain from npm:
# build-macos-x86_64/vantorel-vpn and build-macos-arm64/vantorel-vpn. They link libcurl, as every
# macOS build does; build-linked compiles and tests that way natively first.
macos: build-linked
	scripts/install-deps --macos
	scripts/build-macos

# The build that links libcurl and zlib instead of loading them on first use, and its tests.
build-linked: deps-test
	cmake -S . -B build-linked -G Ninja -DVANTOREL_WERROR=$(WERROR) -DVANTOREL_LINK_CURL=ON
	cmake --build build-linked
	ctest --test-dir build-linked --output-on-failure -j 2

# The unit tests and every fuzz target over its corpus, built for linux/arm64 with Debian's cross
# compiler and run under qemu-user: there the decoder takes its eight-bytes-at-a-time path, which
# x86-64 (SSE2) leaves to the last bytes of a run. The whole-program tests stay on x86-64.
test-arm64:
	scripts/install-deps --arm64
	cmake -S . -B build-arm64 -G Ninja --toolchain tests/arm64/toolchain.cmake \
		-DVANTOREL_WERROR=$(WERROR) -DVANTOREL_FUZZ_REPLAY=ON
	cmake --build build-arm64
	ctest --test-dir build-arm64 --output-on-failure -j 2

# The source tarball of HEAD, build-dist/vantorel-vpn-<version>.tar.gz, the same bytes whenever it
# is made from the same commit, and its sha256 written into the Homebrew formula.
dist:
	scripts/dist

clean:
	rm -rf $(BUILD_DIR) build-sanitized build-fuzz build-bench build-linked build-macos-* build-arm64 build-dist
